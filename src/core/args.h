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

  // "key=value;key=value", keys in ascending order, with '\\', '=' and ';'
  // escaped by a backslash: the form the arguments are read back from.
  std::string Encoded() const {
    auto escape = [](const std::string& s) {
      std::string out;
      for (char c : s) {
        if (c == '\\' || c == '=' || c == ';') out += '\\';
        out += c;
      }
      return out;
    };
    std::string out;
    for (const auto& [key, values] : m_) {
      for (const auto& value : values) {
        if (!out.empty()) out += ';';
        out += escape(key) + "=" + escape(value);
      }
    }
    return out;
  }

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

}  // namespace vp
