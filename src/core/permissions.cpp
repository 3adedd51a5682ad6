#include "core/permissions.hpp"

#include <charconv>
#include <cstring>

namespace kavex {

namespace {

// Whether the first n bytes of a and b agree. Declared paths of one process
// often share their length and separator positions with the path asked for
// ("domain.x" against "secret"), so the end bytes are compared inline before
// the call: most candidates are turned down there.
bool same_start(const char* a, const char* b, std::size_t n) noexcept {
  if (n == 0) return true;
  if (a[0] != b[0] || a[n - 1] != b[n - 1]) return false;
  return std::memcmp(a, b, n) == 0;
}

}  // namespace

bool path_allowed_by(std::string_view declared, std::string_view path) noexcept {
  const std::size_t d = declared.size(), p = path.size();
  if (d > p && declared[p] != '.') return false;
  if (d < p && path[d] != '.' && path[d] != '[') return false;
  return same_start(declared.data(), path.data(), d < p ? d : p);
}

void DeclaredPaths::add(std::vector<Entry>& entries, std::string_view path) {
  entries.push_back({text_.size(), path.size()});
  text_.append(path);
}

bool DeclaredPaths::any_allows(const std::vector<Entry>& entries, std::string_view path) const noexcept {
  for (Entry e : entries) {
    if (path_allowed_by(entry(e), path)) return true;
  }
  return false;
}

bool DeclaredPaths::allows(std::string_view path, Access access) const noexcept {
  return (access == Access::Read && any_allows(inputs_, path)) || any_allows(outputs_, path);
}

char* PathText::reserve(std::size_t size) {
  if (size > kInline) {
    heap_ = std::make_unique<char[]>(size);
    data_ = heap_.get();
  } else {
    data_ = inline_;
  }
  size_ = size;
  return data_;
}

void PathText::assign_member(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) {
    char* out = reserve(name.size());
    if (!name.empty()) std::memcpy(out, name.data(), name.size());
    return;
  }
  char* out = reserve(prefix.size() + 1 + name.size());
  std::memcpy(out, prefix.data(), prefix.size());
  out[prefix.size()] = '.';
  if (!name.empty()) std::memcpy(out + prefix.size() + 1, name.data(), name.size());
}

void PathText::assign_index(std::string_view prefix, std::int64_t index) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, index).ptr;
  const auto count = static_cast<std::size_t>(end - digits);
  char* out = reserve(prefix.size() + count + 2);
  if (!prefix.empty()) std::memcpy(out, prefix.data(), prefix.size());
  out[prefix.size()] = '[';
  std::memcpy(out + prefix.size() + 1, digits, count);
  out[size_ - 1] = ']';
}

}  // namespace kavex
