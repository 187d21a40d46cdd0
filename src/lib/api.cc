// The C interface over Instance. No exception leaves it: a failed
// allocation is VP_ERR_NO_MEMORY.
#include <vesperproxy/vesperproxy.h>

#include <new>
#include <string>

#include "core/format.h"
#include "lib/instance.h"
#include "runtime/version.h"

using vp::lib::Config;
using vp::lib::Instance;
using vp::lib::Mode;

// The interface's names are C's, fixed by the header.
// NOLINTBEGIN(readability-identifier-naming)
struct vp_config {
  Config cfg;
  std::string error;
};

struct vp_client {
  std::unique_ptr<Instance> in;
};

struct vp_bridge {
  std::unique_ptr<Instance> in;
};
// NOLINTEND(readability-identifier-naming)

namespace {

template <typename Handle>
int StartAs(const vp_config* c, Handle** out, Mode mode) {
  if (out == nullptr) return VP_ERR_ARGUMENT;
  *out = nullptr;
  if (c == nullptr) return VP_ERR_ARGUMENT;
  auto& error = const_cast<vp_config*>(c)->error;
  try {
    auto in = Instance::Start(c->cfg, mode);
    if (!in) {
      error = in.error().detail;
      return in.error().code;
    }
    *out = new Handle{std::move(*in)};
    error.clear();
    return VP_OK;
  } catch (const std::bad_alloc&) {
    return VP_ERR_NO_MEMORY;
  } catch (const std::exception& x) {
    error = x.what();
    return VP_ERR_CONFIG;
  }
}

// The texts of VP_ERR_BAD_VALUE + n, made once.
const char* BadValueText(size_t index) {
  static const std::vector<std::string>* texts = [] {
    auto* t = new std::vector<std::string>;
    for (std::string_view key : vp::lib::Keys()) t->push_back("bad value for " + std::string(key));
    return t;
  }();
  return index < texts->size() ? (*texts)[index].c_str() : "unknown error";
}

}  // namespace

// NOLINTBEGIN(readability-identifier-naming)
extern "C" {

vp_config* vp_config_new(void) {
  return new (std::nothrow) vp_config;
}

int vp_config_set(vp_config* c, const char* key, const char* value) {
  if (c == nullptr || key == nullptr) return VP_ERR_ARGUMENT;
  try {
    auto index = vp::lib::KeyIndex(key);
    if (!index) {
      c->error = vp::Sprintf("unknown key %q", std::string(key));
      return VP_ERR_UNKNOWN_KEY;
    }
    if (value == nullptr) {
      c->cfg.values.erase(std::string(key));
      c->error.clear();
      return VP_OK;
    }
    if (auto why = vp::lib::CheckValue(key, value)) {
      c->error = *why;
      return VP_ERR_BAD_VALUE + static_cast<int>(*index);
    }
    c->cfg.values[key] = value;
    c->error.clear();
    return VP_OK;
  } catch (const std::bad_alloc&) {
    return VP_ERR_NO_MEMORY;
  }
}

void vp_config_set_log(vp_config* c, vp_log_fn fn, void* user) {
  if (c == nullptr) return;
  if (fn == nullptr) {
    c->cfg.log = nullptr;
    return;
  }
  c->cfg.log = [fn, user](int level, std::string_view line) {
    const std::string text(line);
    fn(user, level, text.c_str());
  };
}

void vp_config_set_status(vp_config* c, vp_status_fn fn, void* user) {
  if (c == nullptr) return;
  if (fn == nullptr) {
    c->cfg.status = nullptr;
    return;
  }
  c->cfg.status = [fn, user](std::string_view lines) {
    const std::string text(lines);
    fn(user, text.c_str());
  };
}

void vp_config_set_conn_events(vp_config* c, vp_conn_fn fn, void* user) {
  if (c == nullptr) return;
  if (fn == nullptr) {
    c->cfg.conn_events = nullptr;
    return;
  }
  c->cfg.conn_events = [fn, user](int delta) { fn(user, delta); };
}

const char* vp_config_error(const vp_config* c) {
  return c == nullptr ? "" : c->error.c_str();
}

void vp_config_free(vp_config* c) {
  delete c;
}

int vp_client_start(const vp_config* c, vp_client** out) {
  return StartAs(c, out, Mode::kClient);
}

int vp_client_socks_port(const vp_client* client, const char* transport) {
  if (client == nullptr || transport == nullptr) return -1;
  return client->in->Port(transport);
}

int vp_client_connections(const vp_client* client) {
  return client == nullptr ? 0 : client->in->Connections();
}

void vp_client_close_listeners(vp_client* client) {
  if (client != nullptr) client->in->CloseListeners();
}

int vp_client_reopen_log(vp_client* client) {
  if (client == nullptr) return VP_ERR_ARGUMENT;
  return client->in->ReopenLog() ? VP_OK : VP_ERR_LOG_FILE;
}

void vp_client_stop(vp_client* client) {
  delete client;
}

int vp_bridge_start(const vp_config* c, vp_bridge** out) {
  return StartAs(c, out, Mode::kBridge);
}

int vp_bridge_port(const vp_bridge* bridge, const char* transport) {
  if (bridge == nullptr || transport == nullptr) return -1;
  return bridge->in->Port(transport);
}

const char* vp_bridge_client_args(const vp_bridge* bridge, const char* transport) {
  if (bridge == nullptr || transport == nullptr) return nullptr;
  return bridge->in->ClientArgs(transport);
}

int vp_bridge_connections(const vp_bridge* bridge) {
  return bridge == nullptr ? 0 : bridge->in->Connections();
}

void vp_bridge_close_listeners(vp_bridge* bridge) {
  if (bridge != nullptr) bridge->in->CloseListeners();
}

int vp_bridge_reopen_log(vp_bridge* bridge) {
  if (bridge == nullptr) return VP_ERR_ARGUMENT;
  return bridge->in->ReopenLog() ? VP_OK : VP_ERR_LOG_FILE;
}

void vp_bridge_stop(vp_bridge* bridge) {
  delete bridge;
}

const char* vp_version(void) {
  static const std::string* v = new std::string(vp::runtime::GetVersion());
  return v->c_str();
}

const char* vp_strerror(int code) {
  switch (code) {
    case VP_OK:
      return "success";
    case VP_ERR_ARGUMENT:
      return "a handle, key, value or result pointer is NULL";
    case VP_ERR_NO_MEMORY:
      return "out of memory";
    case VP_ERR_UNKNOWN_KEY:
      return "unknown configuration key";
    case VP_ERR_NO_TRANSPORTS:
      return "client_transports or server_transports is not set";
    case VP_ERR_STATE_DIR:
      return "bad value for state_location: the state directory cannot be made";
    case VP_ERR_LOG_FILE:
      return "bad value for enable_logging: the log file cannot be opened";
    case VP_ERR_TRANSPORTS:
      return "the transports failed to initialize";
    case VP_ERR_WORKERS:
      return "the I/O threads could not start";
    case VP_ERR_NOTHING_LAUNCHED:
      return "no transport could be launched";
    case VP_ERR_CONFIG:
      return "the configuration was refused";
    default:
      break;
  }
  if (code >= VP_ERR_BAD_VALUE && code < VP_ERR_BAD_VALUE + int(vp::lib::Keys().size())) {
    return BadValueText(static_cast<size_t>(code - VP_ERR_BAD_VALUE));
  }
  return "unknown error";
}

}  // extern "C"
// NOLINTEND(readability-identifier-naming)
