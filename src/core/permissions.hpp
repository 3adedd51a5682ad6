// Declared context paths and the one rule that decides every guarded read
// and write.
//
// A process declares the dotted paths it reads (inputs) and writes
// (outputs); outputs are readable too. A path is allowed when a candidate
// declared path `c`
//   - equals it,
//   - lies below it (`c` starts with path + "."): a container of a declared
//     field may be read or written as a whole,
//   - or contains it (path starts with `c` + "." or `c` + "["): fields and
//     elements inside a declared path.
// Comparisons are byte-exact with no normalisation and no wildcards, and are
// made in place: checking a path allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavex {

enum class Access { Read, Write };

// Whether the declared path `declared` allows access to `path`.
bool path_allowed_by(std::string_view declared, std::string_view path) noexcept;

// The declared inputs and outputs of one guard, in the order given. Built
// once, then only read (nested guards share it).
class DeclaredPaths {
 public:
  void add_input(std::string_view path) { add(inputs_, path); }
  void add_output(std::string_view path) { add(outputs_, path); }

  // Reads may use inputs and outputs, writes outputs only.
  bool allows(std::string_view path, Access access) const noexcept;

  std::size_t input_count() const noexcept { return inputs_.size(); }
  std::string_view input(std::size_t i) const noexcept { return entry(inputs_[i]); }

 private:
  struct Entry {
    std::size_t offset;
    std::size_t size;
  };
  void add(std::vector<Entry>& entries, std::string_view path);
  std::string_view entry(Entry e) const noexcept { return {text_.data() + e.offset, e.size}; }
  bool any_allows(const std::vector<Entry>& entries, std::string_view path) const noexcept;

  std::string text_;  // every entry, back to back
  std::vector<Entry> inputs_, outputs_;
};

// A context path under construction: `prefix.name` or `prefix[i]`. Short
// paths live in the object itself, so building one usually allocates
// nothing.
class PathText {
 public:
  PathText() noexcept = default;
  PathText(const PathText&) = delete;
  PathText& operator=(const PathText&) = delete;

  // prefix + "." + name, or name alone under an empty prefix.
  void assign_member(std::string_view prefix, std::string_view name);
  // prefix + "[" + decimal index + "]", also under an empty prefix.
  void assign_index(std::string_view prefix, std::int64_t index);

  std::string_view view() const noexcept { return {data_, size_}; }

 private:
  char* reserve(std::size_t size);

  static constexpr std::size_t kInline = 120;
  char inline_[kInline];
  std::unique_ptr<char[]> heap_;
  char* data_ = inline_;
  std::size_t size_ = 0;
};

}  // namespace kavex
