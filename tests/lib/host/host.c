/* A bridge and a client in one process: prints the torrc lines that reach
 * the bridge through the client, serves until standard input closes. */
#include <stdio.h>
#include <string.h>
#include <vesperproxy/vesperproxy.h>

static int set(vp_config *c, const char *key, const char *value) {
  int r = vp_config_set(c, key, value);
  if (r) fprintf(stderr, "%s: %s (%s)\n", key, vp_strerror(r), vp_config_error(c));
  return r;
}

int main(int argc, char **argv) {
  vp_config *b = vp_config_new(), *c = vp_config_new();
  vp_bridge *bridge = NULL;
  vp_client *client = NULL;
  char dir[4096], args[1024], *p;
  int r;
  if (argc != 3) return fprintf(stderr, "usage: %s STATE_DIR ORPORT\n", argv[0]), 2;
  snprintf(dir, sizeof dir, "%s/bridge", argv[1]);
  if (set(b, "server_transports", "vesper") || set(b, "server_bindaddr", "vesper-127.0.0.1:0") ||
      set(b, "orport", argv[2]) || set(b, "state_location", dir))
    return 1;
  if ((r = vp_bridge_start(b, &bridge)) != VP_OK)
    return fprintf(stderr, "bridge: %s: %s\n", vp_strerror(r), vp_config_error(b)), 1;
  snprintf(dir, sizeof dir, "%s/client", argv[1]);
  if (set(c, "client_transports", "vesper") || set(c, "state_location", dir)) return 1;
  if ((r = vp_client_start(c, &client)) != VP_OK)
    return fprintf(stderr, "client: %s: %s\n", vp_strerror(r), vp_config_error(c)), 1;
  snprintf(args, sizeof args, "%s", vp_bridge_client_args(bridge, "vesper"));
  for (p = strchr(args, ';'); p != NULL; p = strchr(p, ';')) *p = ' ';
  printf("ClientTransportPlugin vesper socks5 127.0.0.1:%d\n", vp_client_socks_port(client, "vesper"));
  printf("Bridge vesper 127.0.0.1:%d %s\n", vp_bridge_port(bridge, "vesper"), args);
  fflush(stdout);
  while (getchar() != EOF) {
  }
  vp_client_stop(client);
  vp_bridge_stop(bridge);
  vp_config_free(c);
  vp_config_free(b);
  return 0;
}
