// Pluggable-transport arguments: key -> list of values, values in the order
// they were added. Transports read the first value of a key.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vp {

class Args {
 public:
  void Add(const std::string& key, const std::string& value) { m_[key].push_back(value); }
  std::optional<std::string> Get(const std::string& key) const {
    auto it = m_.find(key);
    if (it == m_.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
  }
  bool Empty() const { return m_.empty(); }
  // Keys in ascending byte order.
  const std::map<std::string, std::vector<std::string>>& Map() const { return m_; }
  bool operator==(const Args&) const = default;

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

}  // namespace vp
