/*
 * Tests the allocation registry: a text file with one record per line naming a shared-memory
 * segment, its pid, session, size and timestamp. The tests cover the line format (parse_record,
 * append_record_line, UTF-8 checks) and appending to and scanning the file in a private temporary
 * working directory. They also cover the line reader and fork-closed descriptor helpers, the
 * process table snapshot, segment removal, and MemoryRegistry's per-name bookkeeping. A scan takes
 * a process-table hook and a removal hook, removes the segments of records whose pid is not alive,
 * and rewrites the survivors. Further tests check locking across threads and fork, whole-file
 * replacement seen by readers, refusal of links and FIFOs, and line length limits.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/descriptor_io.hpp"
#include "core/memory_registry.hpp"
#include "core/process_table.hpp"
#include "core/registry_file.hpp"
#include "core/registry_record.hpp"
#include "core/shm_segment.hpp"

namespace kavex {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Line format

struct LineCase {
  // The raw line handed to parse_record, without a trailing newline.
  const char* line;
  // Whether parse_record must accept the line.
  bool is_record;
};

class ParseRecord : public testing::TestWithParam<LineCase> {};

// The record is only an output here; each case checks the accept or reject result, and the line is
// streamed on failure to name the case.
TEST_P(ParseRecord, AcceptsExactlyTheRecordForms) {
  AllocRecord r;
  EXPECT_EQ(parse_record(GetParam().line, r), GetParam().is_record) << GetParam().line;
}

// Accepted: an object with the five keys in any order, extra keys of any type, surrounding
// whitespace, and a five-element array ordered name, pid, session, size, ts. Rejected: missing or
// repeated keys (repeated extra keys too), a pid outside 0 to 4294967295 or written with a
// fraction, a size past 18446744073709551615, wrong value types, trailing text, a ts too large for
// a double, and arrays of the wrong length or order.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseRecord,
    testing::Values(
        LineCase{R"({"name":"a","pid":1,"session":"s","size":2,"ts":0.0})", true},
        LineCase{R"(  {"ts":-3,"size":2,"session":"s","pid":1,"name":"a","x":[{"y":1}],"z":null} )", true},
        LineCase{R"(["a",1,"s",2,0.5])", true},
        LineCase{R"({"name":"a","pid":4294967295,"session":"s","size":18446744073709551615,"ts":1e300})", true},
        LineCase{R"({"name":"a","pid":1,"session":"s","size":2,"ts":0,"x":-1,"w":2.5})", true},
        LineCase{"", false},
        LineCase{"   ", false},
        LineCase{"42", false},
        LineCase{R"("name")", false},
        LineCase{R"({"name":"a","pid":1,"session":"s","size":2})", false},               // ts missing
        LineCase{R"({"name":"a","pid":1,"session":"s","size":2,"ts":0,"name":"b"})", false},  // key twice
        LineCase{R"({"name":"a","pid":1,"session":"s","size":2,"ts":0,"x":1,"x":1})", false},
        LineCase{R"({"name":"a","pid":-1,"session":"s","size":2,"ts":0})", false},
        LineCase{R"({"name":"a","pid":4294967296,"session":"s","size":2,"ts":0})", false},
        LineCase{R"({"name":"a","pid":1.0,"session":"s","size":2,"ts":0})", false},
        LineCase{R"({"name":"a","pid":1,"session":"s","size":18446744073709551616,"ts":0})", false},
        LineCase{R"({"name":1,"pid":1,"session":"s","size":2,"ts":0})", false},
        LineCase{R"({"name":"a","pid":1,"session":null,"size":2,"ts":0})", false},
        LineCase{R"({"name":"a","pid":1,"session":"s","size":2,"ts":"0"})", false},
        LineCase{R"({"name":["a"],"pid":1,"session":"s","size":2,"ts":0})", false},
        LineCase{R"({"name":"a","pid":1,"session":"s","size":2,"ts":0} x)", false},
        LineCase{R"({"name":"a","pid":1,"session":"s","size":2,"ts":0}{})", false},
        LineCase{R"({"name":"a","pid":1,"session":"s","size":2,"ts":1e400})", false},
        LineCase{R"(["a",1,"s",2])", false},
        LineCase{R"(["a",1,"s",2,0,0])", false},
        LineCase{R"([1,"a","s",2,0])", false},
        LineCase{R"(["a",1,"s",2,[0]])", false},
        LineCase{R"({"name":"a","pid":1,"session":"s","size":2,"ts":0)", false}));

TEST(RecordLine, WritesTheCanonicalFormThatReadsBack) {
  AllocRecord r{"seg/\"q\"\n\x01é", 7, "sess", 1ull << 40, 5};
  std::string out;
  ASSERT_TRUE(append_record_line(r, out));
  EXPECT_EQ(out, "{\"name\":\"seg/\\\"q\\\"\\n\\u0001é\",\"pid\":7,\"session\":\"sess\",\"size\":1099511627776,"
                 "\"ts\":5.0}\n");
  AllocRecord back;
  // The trailing newline is cut off first, since parse_record is given a single line without it.
  ASSERT_TRUE(parse_record(std::string_view(out).substr(0, out.size() - 1), back));
  EXPECT_EQ(back, r);

  // Each timestamp, negative and very large ones included, must come back exactly equal after a
  // write-and-parse round trip.
  for (double ts : {0.0, 0.1, -2.5, 1e300, 123456789.0}) {
    std::string line;
    ASSERT_TRUE(append_record_line({"a", 1, "s", 2, ts}, line));
    ASSERT_TRUE(parse_record(line, back));
    EXPECT_EQ(back.ts, ts) << line;
  }
  std::string line;
  append_record_line({"a", 1, "s", 2, 0.0}, line);
  // A whole-number ts keeps a trailing .0 in the written form.
  EXPECT_EQ(line, R"({"name":"a","pid":1,"session":"s","size":2,"ts":0.0})" "\n");
}

TEST(RecordLine, MatchesTheLibrarysCompactDump) {
  // Every ASCII character, some UTF-8, and doubles of every shape.
  std::string ascii;
  for (int c = 0; c < 0x80; ++c) ascii += static_cast<char>(c);
  for (const std::string& text : {ascii, std::string("é€😀 \\\"x\""), std::string()}) {
    for (double ts : {0.0, -0.0, 5.0, 0.1, -2.5, 1e15, 1e16, 1e20, 1e-7, 123456.789, 1.7976931348623157e308}) {
      // ordered_json keeps keys in insertion order, so its compact dump lists them in the same
      // order as append_record_line. The largest pid and size values test the widest integers.
      nlohmann::ordered_json j;
      j["name"] = text;
      j["pid"] = 4294967295u;
      j["session"] = text;
      j["size"] = std::uint64_t{18446744073709551615ull};
      j["ts"] = ts;
      std::string ours;
      ASSERT_TRUE(append_record_line({text, 4294967295u, text, 18446744073709551615ull, ts}, ours));
      // The two outputs must be equal byte for byte, including the printed form of every double
      // and the escaping of every ASCII control character.
      EXPECT_EQ(ours, j.dump() + "\n");
    }
  }
}

TEST(RecordLine, RecordsWithoutAWrittenFormAreRefused) {
  // A refused record must leave the output buffer untouched, so one buffer holding "kept" checks
  // all three calls.
  std::string out = "kept";
  EXPECT_FALSE(append_record_line({"a", 1, "s", 2, INFINITY}, out));
  EXPECT_FALSE(append_record_line({"a", 1, "s", 2, NAN}, out));
  // A name that is not valid UTF-8 is refused just like a non-finite timestamp.
  EXPECT_FALSE(append_record_line({"\xff", 1, "s", 2, 0.0}, out));
  EXPECT_EQ(out, "kept");
}

TEST(Utf8, ValidatesEveryForm) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"));
  for (const char* bad : {"\x80", "\xC0\xAF", "\xC3", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",
                          "\xFF", "a\xE2\x82", "\xE2\x28\xA1"}) {
    // Each bad string is printed as a std::string on failure so that its bytes are visible.
    EXPECT_FALSE(is_valid_utf8(bad)) << testing::PrintToString(std::string(bad));
  }
}

// ---------------------------------------------------------------------------
// The file, in a directory of its own.

class RegistryFile : public testing::Test {
 protected:
  // Each test runs in a fresh mkdtemp directory as its working directory, so the relative
  // kRegistryPath and its lock file land there and TearDown can remove everything.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    char tmpl[] = "/tmp/kavex-registry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The old directory is restored first so the temporary one is no longer current when it is
    // removed.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  // Reads in binary so CR bytes and a missing final newline are compared exactly.
  static std::string read(const char* path = kRegistryPath) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const std::string& content) { std::ofstream(kRegistryPath, std::ios::binary) << content; }

  // Lists the directory's file names, used to check that a rewrite leaves no temporary file
  // behind.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename());
    return names;
  }

  // The canonical line, newline included, for a record with session s, size 1 and ts 0.0; expected
  // file contents are built from it.
  static std::string line(const std::string& name, std::uint32_t pid) {
    std::string out;
    append_record_line({name, pid, "s", 1, 0.0}, out);
    return out;
  }

  // A scan in which the processes in `alive` (and this one) live, and which
  // removes every segment it is asked to, noting its name.
  std::size_t scan(std::vector<std::uint32_t> alive = {}) {
    // The process-table hook reports exactly the pids in alive. The removal hook logs every name
    // it is asked about and reports false for names containing "gone".
    ScanHooks hooks{
        [alive] { return std::optional<ProcessTable>(ProcessTable(alive)); },
        [this](std::string_view name) {
          removed_.emplace_back(name);
          return name.find("gone") == std::string_view::npos;  // "gone..." segments no longer exist
        },
    };
    return scan_registry(kRegistryPath, hooks);
  }

  static constexpr std::uint32_t kDead = 4000000000u;  // above any pid_max
  // The lock file beside the registry; a scan is expected to leave it in place, and a link at this
  // path must not be followed.
  static inline const std::string kLockPath = std::string(kRegistryPath) + ".lock";
  fs::path old_cwd_, dir_;
  std::vector<std::string> removed_;
};

// A missing registry counts as empty: nothing is removed, and neither the file nor the lock file
// is created.
TEST_F(RegistryFile, AScanWithoutAFileCreatesNothing) {
  EXPECT_EQ(scan(), 0u);
  EXPECT_FALSE(fs::exists(kRegistryPath));
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(RegistryFile, AppendCreatesTheFileWithTheUmaskAndAddsLines) {
  // Under umask 022 the created file is expected to have mode 0644, so its mode follows the umask.
  mode_t old = umask(022);
  // append_record yields an empty optional on success and an AppendError otherwise.
  EXPECT_FALSE(append_record(kRegistryPath, {"a", 1, "s", 2, 0.0}));
  umask(old);
  EXPECT_FALSE(append_record(kRegistryPath, {"a", 1, "s", 3, 0.0}));
  EXPECT_EQ(read(), R"({"name":"a","pid":1,"session":"s","size":2,"ts":0.0})" "\n"
                   R"({"name":"a","pid":1,"session":"s","size":3,"ts":0.0})" "\n");
  EXPECT_EQ(fs::status(kRegistryPath).permissions(), fs::perms(0644));
}

TEST_F(RegistryFile, AppendEndsAFragmentLeftByAnotherWriter) {
  // The unterminated fragment gets a newline first, so the new record starts on its own line
  // instead of joining it.
  write("{\"name\":\"cut");
  EXPECT_FALSE(append_record(kRegistryPath, {"a", 1, "s", 1, 0.0}));
  EXPECT_EQ(read(), "{\"name\":\"cut\n" + line("a", 1));
}

TEST_F(RegistryFile, ALinkAtThePathIsNeverFollowed) {
  // A link planted at the registry's path, to a file that holds a zombie's
  // record: neither the file nor the segment is touched.
  const std::string victim_content = line("z", kDead);
  std::ofstream(dir_ / "victim", std::ios::binary) << victim_content;
  fs::create_symlink(dir_ / "victim", kRegistryPath);
  // The append is refused with NotRegularFile, and the scan treats the path as holding nothing, so
  // the zombie's segment is never offered for removal.
  auto error = append_record(kRegistryPath, {"a", 1, "s", 1, 0.0});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, AppendError::Kind::NotRegularFile);
  EXPECT_EQ(scan(), 0u);
  EXPECT_TRUE(removed_.empty());
  EXPECT_TRUE(fs::is_symlink(kRegistryPath));
  EXPECT_EQ(read("victim"), victim_content);

  // A dangling one is not created through.
  fs::remove(kRegistryPath);
  fs::create_symlink(dir_ / "created", kRegistryPath);
  error = append_record(kRegistryPath, {"a", 1, "s", 1, 0.0});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, AppendError::Kind::NotRegularFile);
  EXPECT_FALSE(fs::exists(dir_ / "created"));
}

TEST_F(RegistryFile, ALinkAtTheLockFilesPathIsNeitherFollowedNorInTheWay) {
  // A link at the lock path to a missing file: the append and the scan still succeed, the link
  // stays, and nothing is created at its target.
  fs::create_symlink(dir_ / "created", kLockPath);
  EXPECT_FALSE(append_record(kRegistryPath, {"a", 1, "s", 1, 0.0}));
  // Adds a zombie after the live record so that the scan must remove it and rewrite the file.
  write(read() + line("z", kDead));
  EXPECT_EQ(scan({1}), 1u);
  EXPECT_EQ(read(), line("a", 1));
  EXPECT_FALSE(fs::exists(dir_ / "created"));
  EXPECT_TRUE(fs::is_symlink(kLockPath));
}

TEST_F(RegistryFile, AppendRefusesWhatIsNotARegularFile) {
  fs::create_directory(kRegistryPath);
  auto error = append_record(kRegistryPath, {"a", 1, "s", 1, 0.0});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, AppendError::Kind::NotRegularFile);  // refused before opening
  fs::remove(kRegistryPath);

  // With a reader open on the FIFO, a write-only open would not block, so this checks that the
  // file type itself is refused.
  ASSERT_EQ(mkfifo(kRegistryPath, 0600), 0);
  int reader = open(kRegistryPath, O_RDONLY | O_NONBLOCK);  // a writer could open it now
  error = append_record(kRegistryPath, {"a", 1, "s", 1, 0.0});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, AppendError::Kind::NotRegularFile);
  EXPECT_EQ(scan(), 0u);  // and a scan neither blocks nor reads it
  close(reader);
}

TEST_F(RegistryFile, ScanRemovesZombiesAndRewritesTheSurvivorsCanonically) {
  const auto self = static_cast<std::uint32_t>(getpid());
  // The file mixes a blank line ending in CR, a line that is not JSON, a record with reordered
  // keys and an extra key ending in CRLF, and a final array record without a newline.
  write(line("z1", kDead) + "\n  \r\n" + line("mine-gone", self) + "not json\n" +
        R"({"ts":5,"size":1,"session":"s","pid":77,"name":"live","extra":true})" "\r\n" +
        line("gone-z2", kDead) + R"(["z3",4000000001,"s",1,0])");
  mode_t old = umask(0);
  // The mode 0640 is set with umask 0 so it is exact, and it must carry over to the rewritten
  // file.
  fs::permissions(kRegistryPath, fs::perms(0640));
  umask(old);

  // z1 and z3 are removed, which makes 2. gone-z2's removal reports false, yet it is dropped too,
  // along with the blank and non-record lines. This process's record is never offered for removal,
  // and pid 77's record comes back in canonical form.
  EXPECT_EQ(scan({77}), 2u);
  EXPECT_EQ(removed_, (std::vector<std::string>{"z1", "gone-z2", "z3"}));
  EXPECT_EQ(read(), line("mine-gone", self) + R"({"name":"live","pid":77,"session":"s","size":1,"ts":5.0})" "\n");
  EXPECT_EQ(fs::status(kRegistryPath).permissions(), fs::perms(0640));
  EXPECT_EQ(entries(), (std::set<std::string>{kRegistryPath, kLockPath}));  // no temporary left
}

// No segment is actually removed (gone-a reports false), so the file is left exactly as written,
// junk and missing final newline included.
TEST_F(RegistryFile, AFileWithNothingRemovedStaysByteForByte) {
  const std::string content = line("gone-a", kDead) + "junk\n" + R"({"ts":5,"size":1,"session":"s","pid":1,"name":"x"})";
  write(content);
  EXPECT_EQ(scan({1}), 0u);
  EXPECT_EQ(removed_, (std::vector<std::string>{"gone-a"}));
  EXPECT_EQ(read(), content);
}

// A process table that cannot be read leaves liveness unknown, so nothing is removed and the file
// is untouched.
TEST_F(RegistryFile, AnUntrustworthyProcessTableStopsTheScan) {
  write(line("z", kDead));
  ScanHooks hooks{[] { return std::optional<ProcessTable>(); }, [](std::string_view) { return true; }};
  EXPECT_EQ(scan_registry(kRegistryPath, hooks), 0u);
  EXPECT_EQ(read(), line("z", kDead));
}

TEST_F(RegistryFile, LinesAfterTextThatIsNotUtf8AreKeptUnexamined) {
  const std::string tail = "bad \xff line\n" + line("z2", kDead) + "junk";
  write(line("z1", kDead) + "junk\n" + tail);
  // Examination stops at the first line that is not UTF-8. z1 before it is removed and the junk
  // line before it is dropped. That line and everything after it, zombie z2 included, stay
  // verbatim.
  EXPECT_EQ(scan(), 1u);
  EXPECT_EQ(removed_, (std::vector<std::string>{"z1"}));
  EXPECT_EQ(read(), tail);
}

// A zombie's record padded by an extra key to exactly `size` bytes.
std::string padded_record(const std::string& name, std::size_t size) {
  // The head plus size - head.size() - 2 pad bytes plus the closing quote and brace make exactly
  // size bytes, so size must exceed head.size() + 2.
  const std::string head = R"({"name":")" + name + R"(","pid":4000000000,"session":"s","size":1,"ts":0,"pad":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

TEST_F(RegistryFile, ALineLongerThanTheLimitStopsTheExaminationAndIsKept) {
  // z1's line is exactly kMaxLineLength long and is still examined. z2's line is one byte longer,
  // so examination stops there. The rest, including a 3 MiB line and a final overlong line without
  // a newline, is kept as written.
  const std::string tail = padded_record("z2", kMaxLineLength + 1) + "\n" + line("z3", kDead) +
                           std::string(3 << 20, 'y') + "\n" + line("z4", kDead) + std::string(kMaxLineLength + 1, 'w');
  write(padded_record("z1", kMaxLineLength) + "\n" + tail);
  EXPECT_EQ(scan(), 1u);
  EXPECT_EQ(removed_, (std::vector<std::string>{"z1"}));
  EXPECT_EQ(read(), tail);
}

TEST_F(RegistryFile, AnAppendRefusesARecordLongerThanTheLimit) {
  const std::string head = line("a", 1);
  // head holds a one-character name and a newline, so head.size() - 2 is the line without either.
  // A name of fits characters then makes the line exactly kMaxLineLength long.
  const std::size_t fits = kMaxLineLength - (head.size() - 2);  // the longest name that fits
  EXPECT_FALSE(append_record(kRegistryPath, {std::string(fits, 'n'), 1, "s", 1, 0.0}));
  auto error = append_record(kRegistryPath, {std::string(fits + 1, 'n'), 1, "s", 1, 0.0});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, AppendError::Kind::RecordTooLong);
  EXPECT_EQ(read(), line(std::string(fits, 'n'), 1));
}

TEST_F(RegistryFile, AppendsDuringScansAreNeverLost) {
  // Appenders record live entries while zombies keep arriving and a scanner
  // rewrites the file over and over.
  constexpr int kThreads = 4, kEach = 500;
  std::atomic<bool> done{false}, scanned{false};
  // Only the scanner thread touches these until it is joined, so they need not be atomic.
  std::size_t scans = 0, removed = 0;
  std::thread scanner([&] {
    ScanHooks hooks{[] { return std::optional<ProcessTable>(ProcessTable({1})); },
                    [](std::string_view) { return true; }};
    while (!done) {
      // A new zombie each round makes every scan remove something and rewrite the file while the
      // appenders write.
      append_record(kRegistryPath, {"zombie", kDead, "s", 1, 0.0});
      removed += scan_registry(kRegistryPath, hooks);
      ++scans;
      scanned = true;
      // The file lock is not fair: without a pause a scanner that relocks at
      // once can hold off the appenders for minutes in a slow (sanitizer)
      // build.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The appenders start after the first scan, which removed its zombie.
  while (!scanned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<std::thread> appenders;
  for (int t = 0; t < kThreads; ++t) {
    appenders.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        append_record(kRegistryPath, {std::to_string(t) + ":" + std::to_string(i), 1, "s", 1, 0.0});
      }
    });
  }
  for (auto& a : appenders) a.join();
  done = true;
  scanner.join();
  EXPECT_GT(removed, 0u);

  std::set<std::string> names;
  std::istringstream in(read());
  AllocRecord r;
  for (std::string l; std::getline(in, l);) {
    // Only the appenders use pid 1. Each name must appear once, so no record was lost or doubled
    // by a rewrite.
    if (parse_record(l, r) && r.pid == 1) {
      EXPECT_TRUE(names.insert(r.name).second) << r.name;
    }
  }
  // 4 threads of 500 records make 2000 distinct names.
  EXPECT_EQ(names.size(), std::size_t{kThreads * kEach}) << "after " << scans << " scans";
}

TEST_F(RegistryFile, AForkDuringAScanNeitherWaitsNorKeepsTheLocks) {
  // The scan is held inside its removal (both files open and locked) while
  // this thread forks; the child then lives on without closing anything.
  write(line("z", kDead));
  std::atomic<bool> inside{false}, release{false}, forked{false};
  std::thread scanner([&] {
    ScanHooks hooks{[] { return std::optional<ProcessTable>(ProcessTable({})); },
                    [&](std::string_view) {
                      inside = true;
                      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      return false;  // nothing removed: the file stays, not replaced
                    }};
    scan_registry(kRegistryPath, hooks);
  });
  // Lets a fork that waits for the scan end after a while, so the test fails
  // instead of hanging.
  std::thread watchdog([&] {
    for (int i = 0; i < 5000 && !forked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    release = true;
  });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int ready[2], hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  // The scan thread is held inside its removal hook with both files locked. If fork waited for the
  // scan, it would return only after the watchdog set release.
  const pid_t child = fork();
  if (child == 0) {
    close(hold[1]);
    [[maybe_unused]] ssize_t n = ::write(ready[1], "x", 1);  // fork has returned here
    char c;
    n = ::read(hold[0], &c, 1);  // lives until the parent closes the pipe
    _exit(0);
  }
  ASSERT_GT(child, 0);
  pollfd p{ready[0], POLLIN, 0};
  // Waits up to ten seconds for the child's byte. release still being false afterwards shows that
  // fork returned while the scan was held.
  EXPECT_EQ(poll(&p, 1, 10000), 1);
  EXPECT_FALSE(release) << "the fork waited for the scan";
  forked = true;
  release = true;
  scanner.join();
  watchdog.join();

  // flock locks belong to the open file description, so an inherited copy in the still-running
  // child would keep them held; both must be lockable now.
  for (const std::string& path : {std::string(kRegistryPath), kLockPath}) {
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the child holds the lock of " << path;
    close(fd);
  }
  // Closing hold's write end ends the child's read, so it exits and can be reaped.
  for (int fd : {ready[0], ready[1], hold[0], hold[1]}) close(fd);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
}

TEST_F(RegistryFile, AReaderNeverSeesAPartOfARewrite) {
  // Enough live records that a rewrite takes more than one write.
  std::string live;
  for (int i = 0; i < 3000; ++i) live += line("live-" + std::to_string(i), 1);
  write(live);
  std::atomic<bool> done{false};
  std::thread scanner([&] {
    for (int i = 0; i < 40; ++i) {
      append_record(kRegistryPath, {"zombie", kDead, "s", 1, 0.0});
      scan({1});
    }
    done = true;
  });
  int reads = 0;
  while (!done) {
    const std::string seen = read();
    ++reads;
    // Every read must see the whole file either before or after the zombie was appended. Anything
    // else means part of a rewrite was visible.
    if (seen != live && seen != live + line("zombie", kDead)) {
      ADD_FAILURE() << "read " << seen.size() << " bytes of " << live.size();
      break;
    }
  }
  scanner.join();
  // Each of the 40 scans removed exactly its own zombie.
  EXPECT_EQ(removed_.size(), 40u);
  EXPECT_EQ(read(), live);
  RecordProperty("reads", reads);
}

// ---------------------------------------------------------------------------
// Descriptor utilities

struct ReaderCase {
  const char* name;
  std::string content;
  std::vector<std::string> lines;  // "!" marks a line reported too long
  // The line_offset reported for each line, the byte position where that line starts.
  std::vector<off_t> offsets;
};

class LineReaderLimits : public testing::TestWithParam<ReaderCase> {};

TEST_P(LineReaderLimits, ReportsLinesAndTheirOffsets) {
  char tmpl[] = "/tmp/kavex-lines-XXXXXX";
  Fd fd(mkstemp(tmpl));
  ASSERT_TRUE(fd);
  unlink(tmpl);
  ASSERT_TRUE(write_all(fd.get(), GetParam().content));
  ASSERT_EQ(lseek(fd.get(), 0, SEEK_SET), 0);
  // Each line may hold at most 8 bytes, so the cases probe lengths at and just past that limit.
  LineReader reader(fd.get(), 8);
  std::vector<std::string> lines;
  std::vector<off_t> offsets;
  std::string_view text;
  // Reads until End. An Error fails the test, and a TooLong line is recorded as "!" along with its
  // offset.
  for (LineReader::Status status; (status = reader.next(text)) != LineReader::Status::End;) {
    ASSERT_NE(status, LineReader::Status::Error);
    lines.emplace_back(status == LineReader::Status::TooLong ? "!" : std::string(text));
    offsets.push_back(reader.line_offset());
  }
  EXPECT_EQ(lines, GetParam().lines);
  EXPECT_EQ(offsets, GetParam().offsets);
}

// Offsets count every byte, CR and LF included. In cr_counts, seven digits plus two CRs make 9
// bytes, one past the limit, so CRs count toward it. The last two cases show that reading resumes
// at the next line after an overlong one.
INSTANTIATE_TEST_SUITE_P(
    Files, LineReaderLimits,
    testing::Values(ReaderCase{"empty", "", {}, {}},
                    ReaderCase{"at_the_limit", "12345678\n1234567\r\nend", {"12345678", "1234567", "end"}, {0, 9, 18}},
                    ReaderCase{"one_past", "123456789\nok\n", {"!", "ok"}, {0, 10}},
                    ReaderCase{"cr_counts", "1234567\r\r\nok", {"!", "ok"}, {0, 10}},
                    ReaderCase{"long_last_line", "ok\n" + std::string(100000, 'x'), {"ok", "!"}, {0, 3}},
                    ReaderCase{"long_lines_in_a_row", std::string(50000, 'x') + "\n" + std::string(9, 'y') + "\n\n",
                               {"!", "!", ""}, {0, 50001, 50011}}),
    [](const testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

TEST(LockableFd, AForkedChildHasItClosedAndNeverClosesAnotherInItsPlace) {
  char tmpl[] = "/tmp/kavex-lockable-XXXXXX";
  Fd made(mkstemp(tmpl));
  ASSERT_TRUE(made);
  LockableFd fd = LockableFd::open(AT_FDCWD, tmpl, O_RDONLY);
  ASSERT_TRUE(fd);
  fd.lock();
  const pid_t child = fork();
  if (child == 0) {
    // Closed by the fork: the number is free, and once another file takes
    // it, dropping the old descriptor leaves that file alone.
    const bool closed = fcntl(fd.get(), F_GETFD) < 0;
    const int other = open("/dev/null", O_RDONLY);
    const bool reused = other == fd.get();
    // The child exits 0 only if the descriptor was closed, /dev/null took its number, and reset
    // left that new file open.
    fd.reset();
    _exit(closed && reused && fcntl(other, F_GETFD) >= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's lock held throughout; dropping it frees the file.
  Fd other(open(tmpl, O_RDONLY));
  EXPECT_NE(flock(other.get(), LOCK_EX | LOCK_NB), 0);
  fd.reset();
  EXPECT_EQ(flock(other.get(), LOCK_EX | LOCK_NB), 0);
  unlink(tmpl);
}

// ---------------------------------------------------------------------------
// The system's side: processes and segments.

TEST(ProcessTable, SnapshotShowsThisProcessAndNotAReapedChild) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  // The child is reaped before the snapshot so its pid no longer names a process.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  auto table = ProcessTable::snapshot();
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->contains(static_cast<std::uint32_t>(getpid())));
  // The parent is alive too, so the table is not limited to this process.
  EXPECT_TRUE(table->contains(static_cast<std::uint32_t>(getppid())));
  EXPECT_FALSE(table->contains(static_cast<std::uint32_t>(child)));
}

// Creates a shared-memory object of the given size for one test and unlinks it on destruction.
// exists() probes it with a read-only open.
class Segment {
 public:
  Segment(std::string name, off_t size) : name_(std::move(name)) {
    // O_EXCL fails on a leftover object of the same name, which the EXPECT reports without
    // aborting the constructor.
    int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, size), 0);
    close(fd);
  }
  ~Segment() { shm_unlink(name_.c_str()); }
  bool exists() const {
    int fd = shm_open(name_.c_str(), O_RDONLY, 0);
    if (fd >= 0) close(fd);
    return fd >= 0;
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// The pid in the name keeps concurrent test runs from sharing segments.
std::string segment_name(const char* what) { return "/kavex-test-" + std::to_string(getpid()) + "-" + what; }

TEST(RemoveSegment, UnlinksOnlyASegmentItCanMap) {
  Segment seg(segment_name("a"), 4096);
  EXPECT_TRUE(remove_segment(seg.name()));
  EXPECT_FALSE(seg.exists());
  EXPECT_FALSE(remove_segment(seg.name()));  // gone already

  Segment empty(segment_name("empty"), 0);  // nothing to map
  EXPECT_FALSE(remove_segment(empty.name()));
  EXPECT_TRUE(empty.exists());

  // The system calls would see "…-b" and remove it.
  Segment b(segment_name("b"), 4096);
  EXPECT_FALSE(remove_segment(b.name() + std::string("\0c", 2)));
  EXPECT_TRUE(b.exists());
}

TEST(MemoryRegistryTable, KeepsTheLastSizeAndCleansUpItsSegments) {
  Segment a(segment_name("ra"), 4096), b(segment_name("rb"), 4096);
  char tmpl[] = "/tmp/kavex-registry-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // kRegistryPath is relative, so it is placed under a fresh temporary directory instead of the
  // working directory.
  const std::string path = std::string(tmpl) + "/" + kRegistryPath;

  MemoryRegistry registry("s");
  EXPECT_FALSE(registry.log_allocation(a.name(), 1, path.c_str()));
  // Logging the same name twice keeps one entry holding the latest size.
  EXPECT_FALSE(registry.log_allocation(a.name(), 2, path.c_str()));
  EXPECT_EQ(registry.logged_count(), 1u);
  EXPECT_EQ(registry.logged_size(a.name()), 2u);
  // A second cleanup does no harm. Only a was logged, so b survives, and the entry count stays 1
  // after cleanup.
  registry.cleanup();
  registry.cleanup();
  EXPECT_FALSE(a.exists());
  EXPECT_TRUE(b.exists());
  EXPECT_EQ(registry.logged_count(), 1u);
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace kavex
