#!/usr/bin/env bash
# Checks the package on a fresh Debian 12: debootstraps a minimal system,
# installs the .deb there with apt (which pulls in its libraries), writes one
# /etc/vesper-tunnel/NAME.json for each side, runs systemd-analyze verify and
# security on both templates, then boots the system under systemd-nspawn:
# the server and client units start, a connection through the client reaches
# the server, `systemctl reload` (log rotation) makes the server log to a new
# file, and the system powers itself off. Not part of CI (it fetches a base
# system and takes a few minutes).
# Usage, as root: scripts/units-in-container.sh [build-dir]
# Needs debootstrap and systemd-container (systemd-nspawn).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mirror=${VP_DEBIAN_MIRROR:-http://deb.debian.org/debian}

deb=$(ls "$build"/vesperproxy_*.deb 2>/dev/null | head -1 || true)
[ -n "$deb" ] || { (cd "$build" && cpack -G DEB >/dev/null); deb=$(ls "$build"/vesperproxy_*.deb); }
root=$(mktemp -d /var/tmp/vp-deb12-XXXXXX)
chmod 755 "$root" # the system's /, which its services' users must reach
trap 'umount "$root/proc" 2>/dev/null || true; rm -rf "$root"' EXIT
echo "container: debootstrap into $root"
debootstrap --variant=minbase --include=systemd,man-db bookworm "$root" "$mirror" >"$root.log" 2>&1 ||
  { tail -20 "$root.log" >&2; exit 1; }
rm -f "$root.log"
cp "$deb" "$root/tmp/vesperproxy.deb"

cat >"$root/tmp/setup.sh" <<'IN'
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq /tmp/vesperproxy.deb >/dev/null
sed 's/"0.0.0.0:8443"/"127.0.0.1:28443"/; s|//"log": "/var/log/vesper-tunnel/NAME/tunnel.log",|"log": "/var/log/vesper-tunnel/ssh/tunnel.log",|; s/"WARN"/"INFO"/' \
  /etc/vesper-tunnel/server.json.example >/etc/vesper-tunnel/ssh.json
for u in vesper-tunnel-server@ssh.service vesper-tunnel-client@ssh.service; do
  systemd-analyze verify "$u"
  echo "container: $u: $(systemd-analyze security --offline=true "$u" | grep -o 'Overall exposure level.*')"
done
systemctl enable vesper-tunnel-server@ssh.service vp-check.service >/dev/null 2>&1
IN
cat >"$root/etc/systemd/system/vp-check.service" <<'IN'
[Unit]
Description=check the vesper-tunnel units
After=vesper-tunnel-server@ssh.service

[Service]
Type=oneshot
ExecStart=/bin/bash /root/check.sh
ExecStopPost=/bin/systemctl poweroff

[Install]
WantedBy=multi-user.target
IN
cat >"$root/root/check.sh" <<'IN'
exec >/root/result 2>&1
set -x
fail() { echo "FAIL: $*"; journalctl --no-pager -u "vesper-tunnel-*"; exit 1; }
ok=0
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/28443) 2>/dev/null && { ok=1; break; }; sleep 0.1; done
[ "$ok" = 1 ] || fail "the server does not listen"
args=$(journalctl -u vesper-tunnel-server@ssh -o cat | grep -m1 '^cert=') || fail "no cert= in the journal"
sed "s/\"127.0.0.1:2222\"/\"127.0.0.1:22222\"/; s/\"203.0.113.5:8443\"/\"127.0.0.1:28443\"/; s|cert=PASTE-THE-SERVER-CERT-HERE;iat-mode=0|$args|" \
  /etc/vesper-tunnel/client.json.example >/etc/vesper-tunnel/ssh-client.json
systemctl start vesper-tunnel-client@ssh-client.service || fail "the client unit does not start"
ok=0
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/22222) 2>/dev/null && { ok=1; break; }; sleep 0.1; done
[ "$ok" = 1 ] || fail "the client does not listen"
log=/var/log/vesper-tunnel/ssh/tunnel.log
(exec 3<>/dev/tcp/127.0.0.1/22222; echo x >&3; sleep 1)
grep -q "new connection" "$log" || fail "the server did not see the connection"
[ "$(stat -c %a /var/lib/private/vesper-tunnel/ssh)" = 700 ] || fail "state directory mode"
mv "$log" "$log.1"
systemctl reload vesper-tunnel-server@ssh.service
sleep 1
(exec 3<>/dev/tcp/127.0.0.1/22222; echo x >&3; sleep 1)
grep -q "new connection" "$log" || fail "no new log after reload"
systemctl is-active vesper-tunnel-server@ssh.service || fail "the server stopped"
echo PASS
IN
mount -t proc proc "$root/proc"
chroot "$root" /bin/bash /tmp/setup.sh
umount "$root/proc"
timeout 300 systemd-nspawn -q -D "$root" --register=no --keep-unit -b >/dev/null 2>&1 || true
cat "$root/root/result" | grep -v '^+' || true
grep -qx PASS "$root/root/result" || { cat "$root/root/result" >&2; exit 1; }
echo "container: OK"
