/* libvesperproxy: vesperproxy's transports embedded in a program.
 *
 * A client offers a local SOCKS5 port per transport, which Tor is pointed at
 * with "ClientTransportPlugin <transport> socks5 127.0.0.1:<port>"; a bridge
 * listens where server_bindaddr says and hands each unwrapped stream to the
 * ORPort. Each vp_client and vp_bridge owns its threads, sockets, state
 * directory and log: several run side by side in one process, and nothing of
 * one is visible to another. The library installs no signal handler, reads
 * no environment variable, never ends the process and writes nothing to
 * standard output or standard error.
 *
 * Threads: a vp_config is used by one thread at a time. A started handle's
 * functions may be called from any thread, but not from inside one of its
 * callbacks, and vp_*_stop not while another call on the same handle is in
 * progress. Callbacks run on the library's threads, one line at a time per
 * handle; they must return promptly and must not call back into the handle.
 *
 * Lifetime: a handle copies what it needs from the configuration, which may
 * be freed once the start has returned. The user pointers given with the
 * callbacks must stay valid until the handle has been stopped. Strings
 * returned by the library live as long as the handle (vp_version and
 * vp_strerror: for ever). */
#ifndef VESPERPROXY_VESPERPROXY_H
#define VESPERPROXY_VESPERPROXY_H

#ifdef __cplusplus
extern "C" {
#endif
/* NOLINTBEGIN(readability-identifier-naming) */

#if defined(_WIN32) && defined(VP_SHARED_BUILD)
#define VP_API __declspec(dllexport)
#elif defined(_WIN32) && !defined(VP_STATIC)
#define VP_API __declspec(dllimport)
#elif defined(__GNUC__)
#define VP_API __attribute__((visibility("default")))
#else
#define VP_API
#endif

typedef struct vp_config vp_config;
typedef struct vp_client vp_client;
typedef struct vp_bridge vp_bridge;

/* The level of a log line: notice lines pass every log_level. */
#define VP_LOG_NOTICE 0
#define VP_LOG_ERROR 1
#define VP_LOG_WARN 2
#define VP_LOG_INFO 3
#define VP_LOG_DEBUG 4

/* One log line, without date or newline: "[INFO]: vesper - ...". */
typedef void (*vp_log_fn)(void* user, int level, const char* line);
/* Status lines for Tor ("CMETHOD ...", "SMETHOD ...", "LOG ...",
 * "STATUS ..."), each ending in a newline, one or more at a time. */
typedef void (*vp_status_fn)(void* user, const char* lines);
/* A connection's handler started (+1) or ended (-1). */
typedef void (*vp_conn_fn)(void* user, int delta);

/* Status codes. 0 is success. */
#define VP_OK 0
#define VP_ERR_ARGUMENT 1         /* a NULL handle, key, value or out pointer */
#define VP_ERR_NO_MEMORY 2        /* out of memory */
#define VP_ERR_UNKNOWN_KEY 3      /* a key vp_config_set does not know */
#define VP_ERR_NO_TRANSPORTS 4    /* client_transports (server_transports) is not set */
#define VP_ERR_STATE_DIR 5        /* state_location is not set or cannot be made */
#define VP_ERR_LOG_FILE 6         /* enable_logging: the log file cannot be opened */
#define VP_ERR_TRANSPORTS 7       /* the transports failed to initialize */
#define VP_ERR_WORKERS 8          /* the I/O threads could not start */
#define VP_ERR_NOTHING_LAUNCHED 9 /* no transport could be launched */
#define VP_ERR_CONFIG 10          /* the configuration was refused as a whole */
/* VP_ERR_BAD_VALUE + n: the value of the n-th key in the list below (in the
 * order of vp_config_set's comment, client_transports being 0) is wrong; its
 * vp_strerror text names the key. */
#define VP_ERR_BAD_VALUE 100

/* The configuration: keys and values as Tor hands them to a managed
 * transport, with the names lower-cased and without TOR_PT_. */
VP_API vp_config* vp_config_new(void);
/* Keys: client_transports, server_transports, state_location,
 * server_bindaddr, orport, extended_server_port, auth_cookie_file,
 * server_transport_options, proxy, outbound_bind_address_v4,
 * outbound_bind_address_v6, log_level (ERROR, WARN, INFO, DEBUG; default
 * ERROR), enable_logging (0 or 1: log to state_location/vesperproxy.log),
 * unsafe_logging (0 or 1: addresses unscrubbed), managed_transport_ver
 * (default "1"), vesper_dist_bias (0 or 1), vesper_replay_redis (a URL),
 * metrics_addr (a bridge's HOST:PORT for metrics over HTTP), program_name
 * (names the log lines; default "vesperproxy"), status_interval (seconds
 * between a bridge's STATUS lines; default 60), client_bindaddr,
 * client_target, client_args, server_forward, log_file (a log file of any
 * name, written whatever enable_logging says). A later value replaces an
 * earlier one; NULL unsets. Returns 0 or an error code; vp_config_error then
 * says more.
 *
 * Without Tor: a bridge given server_forward (IP:PORT) serves its one
 * server_transports transport on server_bindaddr and forwards every
 * unwrapped stream to that TCP target instead of an ORPort; a client given
 * client_bindaddr ("<transport>-IP:PORT", its one client_transports
 * transport) listens there instead of on a loopback SOCKS port and carries
 * every connection to client_target (IP:PORT, or what the transport dials,
 * such as a URL), or, without client_target, reads a SOCKS5 request (data
 * sent ahead of the reply allowed) and dials its target. Such a client gives
 * every connection the transport arguments of client_args ("key=value;..."
 * with '\', '=' and ';' escaped by a backslash) and ignores the SOCKS
 * credentials; proxy applies, the outbound bind addresses do not. In both,
 * state_location may be unset when the transport keeps no state, nothing is
 * written to the status callback but what Tor's readers of the keys write,
 * and a start fails with VP_ERR_TRANSPORTS when the transport refuses its
 * state or options, VP_ERR_NOTHING_LAUNCHED when the listener cannot open,
 * and the code of client_args or server_transport_options when the
 * arguments are refused; vp_config_error is then the reason, with what to
 * do about it on a second line when known. */
VP_API int vp_config_set(vp_config* cfg, const char* key, const char* value);
VP_API void vp_config_set_log(vp_config* cfg, vp_log_fn fn, void* user);
VP_API void vp_config_set_status(vp_config* cfg, vp_status_fn fn, void* user);
VP_API void vp_config_set_conn_events(vp_config* cfg, vp_conn_fn fn, void* user);
/* The detail of the last failed vp_config_set or start with this
 * configuration ("" when there is none). */
VP_API const char* vp_config_error(const vp_config* cfg);
VP_API void vp_config_free(vp_config* cfg);

/* Starts a client for client_transports: returns once its SOCKS ports
 * listen. On failure *out is NULL and nothing is left running. */
VP_API int vp_client_start(const vp_config* cfg, vp_client** out);
/* The SOCKS5 port of the transport (with client_bindaddr: the port of that
 * listener), or -1 when it is not offered. */
VP_API int vp_client_socks_port(const vp_client* client, const char* transport);
/* Connections being served now. */
VP_API int vp_client_connections(const vp_client* client);
/* Stops accepting; the connections in progress go on. */
VP_API void vp_client_close_listeners(vp_client* client);
/* Opens the log file again by its name (after it was renamed away). */
VP_API int vp_client_reopen_log(vp_client* client);
/* Closes every listener and connection, joins every thread and frees the
 * handle. NULL is a no-op. */
VP_API void vp_client_stop(vp_client* client);

/* Starts a bridge for server_transports on server_bindaddr, forwarding to
 * orport (or extended_server_port with auth_cookie_file). */
VP_API int vp_bridge_start(const vp_config* cfg, vp_bridge** out);
/* The port the transport listens on, or -1 when it is not offered. */
VP_API int vp_bridge_port(const vp_bridge* bridge, const char* transport);
/* What a client passes for the transport ("cert=...;iat-mode=0"), "" for a
 * transport without arguments, NULL when it is not offered. With
 * server_forward, '\', '=' and ';' in it are escaped, as client_args takes
 * them. */
VP_API const char* vp_bridge_client_args(const vp_bridge* bridge, const char* transport);
VP_API int vp_bridge_connections(const vp_bridge* bridge);
VP_API void vp_bridge_close_listeners(vp_bridge* bridge);
VP_API int vp_bridge_reopen_log(vp_bridge* bridge);
VP_API void vp_bridge_stop(vp_bridge* bridge);

/* "vesperproxy-<version>". */
VP_API const char* vp_version(void);
/* A fixed text for every code. */
VP_API const char* vp_strerror(int code);

/* NOLINTEND(readability-identifier-naming) */
#ifdef __cplusplus
}
#endif

#endif /* VESPERPROXY_VESPERPROXY_H */
