#include "core/file.h"

#include <cerrno>

#include "core/file_detail.h"
#include "core/format.h"

namespace vp {

Error FileError(std::string_view op, const std::string& path, int err) {
  auto d = std::make_shared<ErrorData>();
  d->message = Sprintf("%s %s: %s", op, path, ErrnoText(err));
  d->type_name = "core.PathError";
  d->sys_errno = err;
  d->op = std::string(op);
  d->subject = path;
  if (err == EACCES || err == EPERM) d->advice = detail::AccessAdvice(path);
  return Error(std::move(d));
}

bool IsNotExist(const Error& err) {
  return err.Errno() == ENOENT;
}

namespace detail {

Error NotRegularFile(const std::string& path) {
  auto d = std::make_shared<ErrorData>();
  d->message = Sprintf("open %s: not a regular file", path);
  d->type_name = "core.PathError";
  d->op = "open";
  d->subject = path;
  return Error(std::move(d));
}

}  // namespace detail

}  // namespace vp
