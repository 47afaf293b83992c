// Event and weight readers: text and ROOT event files (the ROOT files written here by ROOT itself), the mother as
// the sum of the final-state four-momenta, weights as a constant, text and ROOT branch with their refusals, the cut
// of the samples over emulated devices and the flat per-device four-vector arrays.

#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/EventReaders.h"
#include "analysis/RootHeaders.h"

namespace ornex {
namespace {

namespace fs = std::filesystem;

// The data order fixes which line of an event belongs to which particle. "Lc" is the one
// configured name missing from it, which is how the readers are to recognise the mother.
const std::vector<std::string> kOrder = {"K", "pi", "p"};
const std::vector<std::string> kNames = {"Lc", "K", "pi", "p"};

/// Four-momentum of particle k of event e; `variant` tells the differently named branches of one tree apart.
/// Every component is a multiple of 1/8 far below 2^50, so sums of three are exact.
LorentzVector momentum(int e, int k, int variant = 0) {
  // For e = 2, k = 1 this gives E = 12.25, px = 0, py = 0.125, pz = 0.5. The step 0.25 * k stays
  // below 1, so E alone identifies event and particle, and a shifted or swapped row shows up at
  // once.
  return LorentzVector(10.0 + e + 0.25 * k + 1000.0 * variant, 0.5 * e - k, 0.125 * k - variant, -0.75 * e + 2.0);
}

/// The mother of event e: the sum of its three final-state four-momenta, written out component by component.
LorentzVector motherOf(int e, int variant = 0) {
  // Event 0 gives E = 30.75, px = -3, py = 0.375, pz = 6. Because the sums are exact, the readers'
  // result can be compared with == whatever order they add in.
  LorentzVector m(0, 0, 0, 0);
  for (int k = 0; k < 3; ++k) {
    const LorentzVector p = momentum(e, k, variant);
    m.E += p.E;
    m.px += p.px;
    m.py += p.py;
    m.pz += p.pz;
  }
  return m;
}

// The separators differ on purpose within a line: space, tab and two spaces. The stream's default
// of six significant digits is enough for the values used, such as 49.25 or -27.25, so text and
// `momentum` agree exactly.
std::string textLine(int e, int k) {
  const LorentzVector p = momentum(e, k);
  std::ostringstream s;
  s << p.E << ' ' << p.px << '\t' << p.py << "  " << p.pz;
  return s.str();
}

/// The lines of events [0, n), each line ended by `eol`.
std::string textEvents(int n, const std::string& eol = "\n") {
  // Three lines per event in the data order, with no header; line index 3 * e + k belongs to
  // particle k of event e.
  std::string text;
  for (int e = 0; e < n; ++e)
    for (int k = 0; k < 3; ++k) text += textLine(e, k) + eol;
  return text;
}

// Exact comparison without a tolerance; a NaN in either vector makes it false.
bool same(const LorentzVector& a, const LorentzVector& b) {
  return a.E == b.E && a.px == b.px && a.py == b.py && a.pz == b.pz;
}

/// Checks that `m` holds exactly the configured names and, for each, the events `events` (the mother "Lc" as
/// their sums).
void expectSample(const MomentaMap& m, const std::vector<int>& events, int variant = 0) {
  // The size and name checks come first so that the lookups below cannot throw. A failed ASSERT
  // leaves this helper alone, and the calling test goes on.
  ASSERT_EQ(m.size(), kNames.size());
  for (const auto& name : kNames) ASSERT_EQ(m.count(name), 1u) << name;
  for (int k = 0; k < 3; ++k) {
    const auto& v = m.at(kOrder[k]);
    ASSERT_EQ(v.size(), events.size()) << kOrder[k];
    // Position i in the sample is compared with event events[i], so a dropped event must close the
    // gap: with events {0, 2}, row 1 has to hold event 2.
    for (std::size_t i = 0; i < events.size(); ++i)
      EXPECT_TRUE(same(v[i], momentum(events[i], k, variant))) << kOrder[k] << " event " << events[i];
  }
  const auto& mother = m.at("Lc");
  ASSERT_EQ(mother.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i)
    EXPECT_TRUE(same(mother[i], motherOf(events[i], variant))) << "mother of event " << events[i];
}

/// The "Error: " and "Warning: " lines of captured standard error (ROOT's own "Error in <...>" lines left out).
std::vector<std::string> ourLines(const std::string& captured) {
  // `rfind(text, 0) == 0` is a prefix test, since the search may start at position 0 alone. Lines
  // keep their order, so tests can compare the whole list.
  std::vector<std::string> lines;
  std::istringstream in(captured);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Error: ", 0) == 0 || line.rfind("Warning: ", 0) == 0) lines.push_back(line);
  return lines;
}

// Puts the real path in place of each "{file}", 6 characters long. The search restarts from the
// beginning after each replacement, so the path itself must not contain the placeholder.
std::vector<std::string> withFile(std::vector<std::string> lines, const std::string& file) {
  for (auto& line : lines)
    for (std::size_t at; (at = line.find("{file}")) != std::string::npos;) line.replace(at, 6, file);
  return lines;
}

// Copies a whole device buffer to the host and checks the copy's status, so a failed copy is not
// mistaken for wrong values.
template <typename T>
std::vector<T> download(const DeviceBuffer<T>& buffer) {
  std::vector<T> host(buffer.size());
  EXPECT_EQ(cudaMemcpy(host.data(), buffer.get(), buffer.bytes(), cudaMemcpyDeviceToHost), cudaSuccess);
  return host;
}

// Covers the devices that exist at the time of the call, so it has to run before the device count
// is lowered.
std::size_t allocatedOnAllDevices() {
  std::size_t bytes = 0;
  for (int d = 0; d < host::deviceCount(); ++d) bytes += host::allocatedBytes(d);
  return bytes;
}

/// Runs `call` with device 0 current and each device's memory budget `budget` (0: the default) and checks that it
/// throws std::runtime_error whose message starts with `start`, frees every device byte and leaves device 0 current.
void expectRefusedCleanly(const std::function<void()>& call, std::size_t budget, const std::string& start) {
  // The budget must be in force before the call, and device 0 current, so that a device left
  // switched by the failure can be noticed.
  if (budget > 0) host::setDeviceMemoryBudget(budget);
  cudaSetDevice(0);
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    // Only the beginning is compared, which leaves the message free to add details such as sizes
    // after it.
    EXPECT_EQ(std::string(e.what()).rfind(start, 0), 0u) << e.what();
  }
  // The budget is put back before the checks. If another exception type escapes from the call,
  // this line is not reached and the fixture's TearDown does it instead.
  host::resetDeviceMemoryBudget();
  EXPECT_EQ(allocatedOnAllDevices(), 0u);
  int current = -1;
  cudaGetDevice(&current);
  EXPECT_EQ(current, 0);
}

/// Gives each test its own temporary directory and puts the emulated devices back to one device of the default
/// budget, device 0 current, whatever the test did.
class EventReaders : public ::testing::Test {
 protected:
  // The directory name joins the process id and the test name, so test processes running side by
  // side do not share files. Slashes, which parameterized tests have in their names, would
  // otherwise create nested paths; leftovers of an earlier run are removed.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ = fs::temp_directory_path() / ("ornex_readers_" + std::to_string(getpid()) + "_" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The count goes back to one before device 0 is selected, so the selected device exists
    // whatever the test had set.
    host::setDeviceCount(1);
    host::resetDeviceMemoryBudget();
    cudaSetDevice(0);
    fs::remove_all(dir_);
  }

  std::string path(const std::string& file) const { return (dir_ / file).string(); }

  // Binary mode keeps "\r\n" and raw bytes exactly as given. The stream is a temporary that closes
  // at the end of its statement, so the file is complete when its path is returned.
  std::string writeText(const std::string& file, const std::string& content) const {
    std::ofstream(path(file), std::ios::binary) << content;
    return path(file);
  }

  /// Tree "events" of n entries: TLorentzVector branches K, pi, p (variant 0), bK, bpi, bp (variant 1) and a
  /// double branch "w".
  std::string writeEventTree(const std::string& file, int n) const {
    const std::string p = path(file);
    // ROOT keeps the addresses passed to `Branch`, so both vectors get their final size here and
    // must not grow while the tree is filled.
    std::vector<TLorentzVector> v(6);
    std::vector<TLorentzVector*> a(6);
    double w = 0.0;
    // The tree is declared after the file and so destroyed before it; in the other order the file
    // would delete a tree that lives on the stack.
    TFile out(p.c_str(), "RECREATE");
    TTree tree("events", "four-momenta");
    const char* names[6] = {"K", "pi", "p", "bK", "bpi", "bp"};
    for (int b = 0; b < 6; ++b) {
      a[b] = &v[b];
      tree.Branch(names[b], &a[b]);
    }
    tree.Branch("w", &w, "w/D");
    for (int e = 0; e < n; ++e) {
      for (int b = 0; b < 6; ++b) {
        // Branch b holds particle b % 3 of variant b / 3: b = 4, "bpi", is particle 1 of variant
        // 1. A reader that picks the wrong set of branches gets energies off by 1000.
        const LorentzVector q = momentum(e, b % 3, b / 3);
        // ROOT takes the energy last, while LorentzVector takes it first.
        v[b].SetPxPyPzE(q.px, q.py, q.pz, q.E);
      }
      w = e;
      tree.Fill();
    }
    tree.Write();
    return p;
  }

  /// Tree "wt" of n entries with the double branch "w" = 0.5 i + 1 and the float branch "wf".
  std::string writeWeightTree(const std::string& file, int n) const {
    // Six entries give 1, 1.5, 2, 2.5, 3, 3.5. The float branch carries the same numbers, so a
    // refusal of it can be due to its type alone.
    const std::string p = path(file);
    double w = 0.0;
    float wf = 0.0f;
    TFile out(p.c_str(), "RECREATE");
    TTree tree("wt", "weights");
    tree.Branch("w", &w, "w/D");
    tree.Branch("wf", &wf, "wf/F");
    for (int i = 0; i < n; ++i) {
      w = 0.5 * i + 1.0;
      wf = static_cast<float>(w);
      tree.Fill();
    }
    tree.Write();
    return p;
  }

  // Unique to the running test; made in SetUp and deleted with its contents in TearDown.
  fs::path dir_;
};

// `events` lists the numbers of the events that must survive, in order, and `messages` the
// complete expected output of the reader, so an extra warning fails the case too.
struct TextCase {
  const char* label;
  std::string content;
  int maxEvents;
  int skipEvents;
  std::vector<int> events;
  std::vector<std::string> messages;  // "{file}" stands for the file's path
};

/// The lines of events [0, n), one string each.
std::vector<std::string> eventLines(int n) {
  // The same text as `textEvents`, kept as separate lines so that a test can spoil single ones
  // before joining them.
  std::vector<std::string> lines;
  for (int e = 0; e < n; ++e)
    for (int k = 0; k < 3; ++k) lines.push_back(textLine(e, k));
  return lines;
}

// Each line gets an ending, the last one included.
std::string joined(const std::vector<std::string>& lines, const std::string& eol = "\n") {
  std::string text;
  for (const auto& line : lines) text += line + eol;
  return text;
}

TEST_F(EventReaders, TextFiles) {
  // Two numbers where four are needed.
  const std::string invalid = "1.5 2.5";
  std::vector<std::string> badSecond = eventLines(2);
  badSecond[1] = invalid;
  std::vector<std::string> notFinite = eventLines(2);
  // Both bad lines lie in event 0, so one warning is expected, for the first of them. 1e999
  // overflows a double, and nan parses as a number without being finite.
  notFinite[0] = "1e999 0 0 0";
  notFinite[2] = "nan 0 0 0";
  std::vector<std::string> badCrlf = eventLines(2);
  badCrlf[3] = "x 1 2 3";
  std::vector<std::string> badFirst = eventLines(4);
  // Index 2 spoils event 0 of four. With one event to skip, event 0 is dropped without using up
  // the skip, event 1 is skipped, and events 2 and 3 remain.
  badFirst[2] = invalid;
  const std::string dropped1 = "Warning: Dropped 1 event of file {file} with invalid lines";
  // Skip and maximum count surviving events, and a maximum of 0 or less means no limit. A dropped
  // event is reported when it comes after the skipped ones, and an incomplete tail when the
  // reading gets that far.
  const std::vector<TextCase> cases = {
      {"empty file", "", -1, 0, {}, {}},
      {"empty lines take no slot, text after the fourth number is ignored",
       textLine(0, 0) + "\n\n" + textLine(0, 1) + "\n" + textLine(0, 2) + " trailing text\n\n" +
           textEvents(2).substr(textEvents(1).size()),
       -1,
       0,
       {0, 1},
       {}},
      {"an invalid line drops its event", joined(badSecond), -1, 0, {1},
       {"Warning: Invalid line format in file {file} line 2, event 0 dropped: " + invalid, dropped1}},
      {"CRLF endings, a line of only CR, no final newline",
       textEvents(2, "\r\n") + "\r\n" + textLine(2, 0) + "\r\n" + textLine(2, 1) + "\r\n" + textLine(2, 2),
       -1,
       0,
       {0, 1, 2},
       {}},
      {"invalid CRLF line reported without its CR", joined(badCrlf, "\r\n"), -1, 0, {0},
       {"Warning: Invalid line format in file {file} line 4, event 1 dropped: x 1 2 3", dropped1}},
      {"numbers that are not finite make an invalid line, one warning per event", joined(notFinite), -1, 0, {1},
       {"Warning: Invalid line format in file {file} line 1, event 0 dropped: 1e999 0 0 0", dropped1}},
      {"skip 2 events", textEvents(4), -1, 2, {2, 3}, {}},
      {"max 5 events", textEvents(7), 5, 0, {0, 1, 2, 3, 4}, {}},
      {"max 0 reads to the end", textEvents(3), 0, 0, {0, 1, 2}, {}},
      {"max -1 reads to the end", textEvents(3), -1, 0, {0, 1, 2}, {}},
      {"skip and max", textEvents(5), 2, 1, {1, 2}, {}},
      {"skip past the end", textEvents(2), -1, 3, {}, {}},
      {"dropped events are not counted among the skipped, nor reported there", joined(badFirst), -1, 1, {2, 3}, {}},
      {"a dropped event after the skipped ones is reported", joined(badFirst), -1, 0, {1, 2, 3},
       {"Warning: Invalid line format in file {file} line 3, event 0 dropped: " + invalid, dropped1}},
      {"incomplete last event", textEvents(3) + textLine(3, 0) + "\n" + textLine(3, 1) + "\n", -1, 0, {0, 1, 2},
       {"Warning: Incomplete last event in file {file}: dropped 2 of its 3 lines"}},
      {"incomplete last event after skipped ones", textEvents(2) + textLine(2, 0) + "\n", -1, 1, {1},
       {"Warning: Incomplete last event in file {file}: dropped 1 of its 3 lines"}},
      {"only an incomplete event", textLine(0, 0) + "\n", -1, 0, {},
       {"Warning: Incomplete last event in file {file}: dropped 1 of its 3 lines"}},
      {"an invalid line in the incomplete tail counts as one of its lines", textEvents(1) + invalid + "\n", -1, 0,
       {0}, {"Warning: Incomplete last event in file {file}: dropped 1 of its 3 lines"}},
      {"max stops before an incomplete tail", textEvents(2) + textLine(2, 0) + "\n", 2, 0, {0, 1}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case overwrites the same file, so the path in the messages is equal for all of them.
    const std::string file = writeText("events.dat", c.content);
    ::testing::internal::CaptureStderr();
    const MomentaMap m = readMomentaFromDat({"dat", file}, kOrder, kNames, c.maxEvents, c.skipEvents);
    // The whole list is compared, so text, order and number of the messages are all fixed.
    EXPECT_EQ(ourLines(::testing::internal::GetCapturedStderr()), withFile(c.messages, file));
    expectSample(m, c.events);
    EXPECT_EQ(eventCount(m), c.events.size());
  }
}

struct BadLinesCase {
  const char* label;
  // An index i belongs to event i / 3: 7 spoils event 2, 10 spoils event 3 and 17 spoils event 5.
  std::vector<std::pair<int, std::string>> replaced;  // line index (from 0) of the 18 lines -> its new text
  std::vector<int> dropped;                            // the events that hold a bad line
};

// Bad lines cost exactly the events that hold them: what survives equals, row for row, the same file with those
// events deleted, and both equal the events as written.
TEST_F(EventReaders, BadLinesDropTheirEventsAndNeverShiftTheOthers) {
  // The three bytes of the UTF-8 byte-order mark, written as escapes because they are invisible in
  // an editor.
  const std::string bom = "\xEF\xBB\xBF";
  // The binary case passes a length of 4, since its third byte is zero and would otherwise end the
  // string. Three bad lines in three different events check that bad lines are not simply counted
  // up to one whole event, which would shift the rows behind them.
  const std::vector<BadLinesCase> cases = {
      {"a malformed middle line", {{7, "x 1 2 3"}}, {2}},
      {"two bad lines of one event", {{6, "1 2"}, {8, "1 2 three 4"}}, {2}},
      {"the first and the last line", {{0, "garbage"}, {17, "1 2 3"}}, {0, 5}},
      {"as many bad lines as an event has", {{1, "a"}, {4, "b"}, {10, "c"}}, {0, 1, 3}},
      {"a number past the double range", {{12, "1e999 1 2 3"}}, {4}},
      {"a NaN among four numbers", {{9, "1 nan 2 3"}}, {3}},
      {"binary bytes", {{5, std::string("\x01\xff\x00\x7f", 4)}}, {1}},
      {"a byte-order mark at the start is skipped", {{0, bom + textLine(0, 0)}}, {}},
      {"a byte-order mark on a later line is a bad line", {{3, bom + textLine(1, 0)}}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> lines = eventLines(6);
    for (const auto& [index, text] : c.replaced) lines[index] = text;
    std::vector<std::string> kept;
    std::vector<int> survivors;
    // Builds the expected file by leaving out the dropped events as a whole, the good lines of
    // those events included.
    for (int e = 0; e < 6; ++e) {
      if (std::find(c.dropped.begin(), c.dropped.end(), e) != c.dropped.end()) continue;
      survivors.push_back(e);
      for (int k = 0; k < 3; ++k) kept.push_back(textLine(e, k));
    }
    const std::string bad = writeText("bad.dat", joined(lines));
    const std::string clean = writeText("clean.dat", joined(kept));
    ::testing::internal::CaptureStderr();
    const MomentaMap fromBad = readMomentaFromDat({"dat", bad}, kOrder, kNames, -1, 0);
    const std::vector<std::string> warnings = ourLines(::testing::internal::GetCapturedStderr());
    const MomentaMap fromClean = readMomentaFromDat({"dat", clean}, kOrder, kNames, -1, 0);
    // The spoiled file is checked against the generated momenta first and against the cleaned file
    // next, so an error common to both readings cannot hide.
    expectSample(fromBad, survivors);
    for (const auto& name : kNames) {
      ASSERT_EQ(fromBad.at(name).size(), fromClean.at(name).size()) << name;
      for (std::size_t i = 0; i < fromBad.at(name).size(); ++i)
        EXPECT_TRUE(same(fromBad.at(name)[i], fromClean.at(name)[i])) << name << " row " << i;
    }
    // One warning per dropped event, naming the file, the first bad line and the event, and the closing count.
    ASSERT_EQ(warnings.size(), c.dropped.empty() ? 0u : c.dropped.size() + 1);
    for (std::size_t i = 0; i < c.dropped.size(); ++i) {
      // The line number is left open here; the text cases compare it exactly.
      const std::string head = "Warning: Invalid line format in file " + bad + " line ";
      EXPECT_EQ(warnings[i].rfind(head, 0), 0u) << warnings[i];
      EXPECT_NE(warnings[i].find(", event " + std::to_string(c.dropped[i]) + " dropped: "), std::string::npos)
          << warnings[i];
    }
  }
}

TEST_F(EventReaders, NumbersBelowTheDoubleRangeReadAsStrtodGivesThem) {
  std::vector<std::string> lines = eventLines(2);
  // 1e-400 is too small for a double and becomes 0, while 4e-320 is still representable as a
  // subnormal number. `strtod` may report a range error for both, so that error alone must not
  // make a line invalid as it does for 1e999.
  lines[0] = "1e-400 0.5 4e-320 0";
  const MomentaMap m = readMomentaFromDat({"dat", writeText("tiny.dat", joined(lines))}, kOrder, kNames, -1, 0);
  ASSERT_EQ(eventCount(m), 2u);
  const LorentzVector& k = m.at("K")[0];
  EXPECT_EQ(k.E, 0.0);
  EXPECT_EQ(k.px, 0.5);
  EXPECT_EQ(k.py, std::strtod("4e-320", nullptr));
  // Shows that the subnormal value was not flushed to zero, which the comparison with `strtod`
  // alone would not make plain.
  EXPECT_GT(k.py, 0.0);
}

// A file of bad lines prints the first few (cut to a readable length) and then one count.
TEST_F(EventReaders, ManyBadLinesPrintAFewWarningsAndOneCount) {
  std::vector<std::string> lines = eventLines(40);
  // Index 3 * e + 1 is the middle line of event e, so every one of the 40 events has one bad line
  // and none survives.
  for (int e = 0; e < 40; ++e) lines[3 * e + 1] = std::string(100000, 'z');
  const std::string file = writeText("flood.dat", joined(lines));
  ::testing::internal::CaptureStderr();
  const MomentaMap m = readMomentaFromDat({"dat", file}, kOrder, kNames, -1, 0);
  const std::vector<std::string> warnings = ourLines(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(eventCount(m), 0u);
  // Five single warnings, one notice that the rest are merely counted, and the total: 5 + 1 + 1 =
  // 7 lines for 40 dropped events.
  ASSERT_EQ(warnings.size(), 7u);
  // Of the 100000 characters 80 are shown, followed by three dots.
  EXPECT_EQ(warnings[0], "Warning: Invalid line format in file " + file + " line 2, event 0 dropped: " +
                             std::string(80, 'z') + "...");
  EXPECT_EQ(warnings[5], "Warning: Further events of file " + file + " with invalid lines are dropped and counted only");
  EXPECT_EQ(warnings[6], "Warning: Dropped 40 events of file " + file + " with invalid lines");
}

// Reading in batches (skip, max) gives the survivors of one reading, and reports each dropped event once.
TEST_F(EventReaders, BatchesOfAFileWithBadLinesJoinToOneReading) {
  std::vector<std::string> lines = eventLines(9);
  // The spoiled lines belong to event 0 (index 1), event 3 (9 and 10) and event 6 (20), which
  // leaves six of the nine events.
  for (int index : {1, 9, 10, 20}) lines[index] = "bad";
  const std::string file = writeText("batches.dat", joined(lines));
  const std::vector<int> survivors = {1, 2, 4, 5, 7, 8};
  for (int batch : {1, 2, 4}) {
    SCOPED_TRACE(batch);
    std::size_t read = 0;
    std::string captured;
    // `start` counts survivors, so adding the batch size is right even when events were dropped in
    // between. Batches of 4 read 4 and then 2 events; batches of 2 read 2, 2, 2 and then 0.
    for (int start = 0;; start += batch) {
      ::testing::internal::CaptureStderr();
      const MomentaMap m = readMomentaFromDat({"dat", file}, kOrder, kNames, batch, start);
      captured += ::testing::internal::GetCapturedStderr();
      read += eventCount(m);
      // Fewer events than asked for mean the end of the file. When the survivors divide evenly by
      // the batch size, one more reading that gives nothing is needed to see it.
      if (eventCount(m) < static_cast<std::size_t>(batch)) break;
    }
    EXPECT_EQ(read, survivors.size());
    std::vector<std::string> reported;
    // The text before ", event" holds the path and line number and is cut off. A batch that skips
    // past a dropped event stays silent about it, so the joined output names events 0, 3 and 6
    // once each.
    for (const auto& line : ourLines(captured))
      if (line.rfind("Warning: Invalid line format", 0) == 0) reported.push_back(line.substr(line.find(", event")));
    EXPECT_EQ(reported, (std::vector<std::string>{", event 0 dropped: bad", ", event 3 dropped: bad",
                                                   ", event 6 dropped: bad"}));
  }
  for (std::size_t i = 0; i < survivors.size(); ++i) {
    // With a maximum of 1, skipping i survivors must give exactly survivor i: i = 2 gives event 4,
    // because events 0 and 3 are not counted.
    const MomentaMap one = readMomentaFromDat({"dat", file}, kOrder, kNames, 1, static_cast<int>(i));
    expectSample(one, {survivors[i]});
  }
}

TEST_F(EventReaders, MotherUnderTheEmptyNameWhenEveryParticleIsInTheDataOrder) {
  const std::string file = writeText("events.dat", textEvents(2));
  // The configured names equal the data order, so none is left over for the mother. Her sums are
  // still kept, under a key of their own: 3 + 1 = 4 entries.
  const MomentaMap m = readMomentaFromDat({"dat", file}, kOrder, kOrder, -1, 0);
  ASSERT_EQ(m.size(), 4u);
  ASSERT_EQ(m.at("").size(), 2u);
  for (int e = 0; e < 2; ++e) EXPECT_TRUE(same(m.at("")[e], motherOf(e)));
}

// `message` is the single line expected on standard error; `names` varies because the readers find
// the mother by comparing these names with the data order.
struct RefusedEventsCase {
  const char* label;
  std::vector<std::string> fileinfo;
  std::vector<std::string> names;
  std::string message;
};

TEST_F(EventReaders, EventFilesRefusedGiveAnEmptySampleAndOneLine) {
  const std::string text = writeText("events.dat", textEvents(2));
  const std::string root = writeEventTree("events.root", 3);
  const std::string missing = path("missing.dat");
  // Opening a FIFO without a writer for reading would block, so the file kind has to be checked
  // before the file is opened, or this test would hang.
  const std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The cases follow the reader's path: the list itself, the names, the file, then for ROOT the
  // tree, the branch and the branch's type. Both spellings "ROOT" and "root" select the ROOT
  // reader.
  const std::vector<RefusedEventsCase> cases = {
      {"fileinfo without a file name", {"dat"}, kNames,
       "Error: fileinfo must contain at least file type and filename"},
      {"two configured particles outside the data order", {"dat", text}, {"Lc", "K", "pi", "p", "X"},
       "Error: Found multiple particles in particlelists not present in particleNames"},
      {"missing text file", {"dat", missing}, kNames,
       "Error: Cannot open file " + missing + ": No such file or directory"},
      {"FIFO as text file", {"dat", fifo}, kNames, "Error: File " + fifo + " is a FIFO, not a regular file"},
      {"directory as text file", {"dat", dir_.string()}, kNames,
       "Error: File " + dir_.string() + " is a directory, not a regular file"},
      {"FIFO as ROOT file", {"ROOT", fifo, "events"}, kNames, "Error: File " + fifo + " is a FIFO, not a regular file"},
      {"unknown type", {"txt", text}, kNames, "Error: Unknown file type: txt"},
      {"ROOT without tree name", {"ROOT", root}, kNames,
       "Error: For ROOT files, fileinfo must contain at least file type, filename and TTree name"},
      {"missing ROOT file", {"root", missing, "events"}, kNames, "Error: Cannot open ROOT file " + missing},
      {"text file given as ROOT (zombie)", {"ROOT", text, "events"}, kNames, "Error: Cannot open ROOT file " + text},
      {"missing tree", {"ROOT", root, "nope"}, kNames, "Error: Cannot find TTree nope in file " + root},
      {"missing branch", {"ROOT", root, "events", "bK", "nope", "bp"}, kNames,
       "Error: Cannot find branch nope in TTree events in file " + root},
      {"branch of another type", {"ROOT", root, "events", "bK", "w", "bp"}, kNames,
       "Error: Branch w of TTree events in file " + root + " is not a TLorentzVector branch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::testing::internal::CaptureStderr();
    // Event files that cannot be read do not throw, unlike weight files: the result is an empty
    // sample and the reason goes to standard error.
    const MomentaMap m = readMomentaFromDat(c.fileinfo, kOrder, c.names, -1, 0);
    EXPECT_EQ(ourLines(::testing::internal::GetCapturedStderr()), std::vector<std::string>{c.message});
    // Each configured name keeps an entry with an empty vector, so callers can look names up
    // without first asking whether the reading worked.
    ASSERT_EQ(m.size(), c.names.size());
    for (const auto& name : c.names) EXPECT_TRUE(m.at(name).empty()) << name;
  }
}

TEST_F(EventReaders, EmptyDataOrderReadsNothing) {
  const std::string file = writeText("events.dat", textEvents(1));
  ::testing::internal::CaptureStderr();
  // An empty data order would mean zero lines per event, which no file can be divided into. One
  // line naming the file is expected; its wording is left open.
  const MomentaMap m = readMomentaFromDat({"dat", file}, {}, {"Lc"}, -1, 0);
  const auto lines = ourLines(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(file), std::string::npos) << lines[0];
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(m.at("Lc").empty());
}

// The expected entries are the run [first, first + count) of the tree, and `variant` says which
// set of branches they must come from.
struct RootEventsCase {
  const char* label;
  std::vector<std::string> branches;  // fileinfo positions 3..
  int maxEvents;
  int skipEvents;
  int first;
  int count;
  int variant;
};

TEST_F(EventReaders, RootEventFiles) {
  const std::string file = writeEventTree("events.root", 10);
  // Branch names count when there is one for each particle; with two names for three particles the
  // particle names are used, hence variant 0. Skipping 8 of 10 entries with a maximum of 5 leaves
  // entries 8 and 9.
  const std::vector<RootEventsCase> cases = {
      {"branches named after the particles", {}, -1, 0, 0, 10, 0},
      {"named branches", {"bK", "bpi", "bp"}, -1, 0, 0, 10, 1},
      {"N-1 branch names fall back to the particle names", {"bK", "bpi"}, -1, 0, 0, 10, 0},
      {"skip and max", {"bK", "bpi", "bp"}, 4, 3, 3, 4, 1},
      {"max beyond the end gives fewer", {}, 5, 8, 8, 2, 0},
      {"skip beyond the end gives none", {}, 5, 20, 0, 0, 0},
      {"max 0 reads to the end", {}, 0, 6, 6, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> fileinfo = {"ROOT", file, "events"};
    fileinfo.insert(fileinfo.end(), c.branches.begin(), c.branches.end());
    ::testing::internal::CaptureStderr();
    const MomentaMap m = readMomentaFromDat(fileinfo, kOrder, kNames, c.maxEvents, c.skipEvents);
    // Here the raw output is compared, so a message from ROOT itself fails the case as well.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    std::vector<int> events;
    for (int e = c.first; e < c.first + c.count; ++e) events.push_back(e);
    expectSample(m, events, c.variant);
  }
}

TEST_F(EventReaders, RootReadersLeaveTheCallersDirectoryCurrent) {
  const std::string events = writeEventTree("events.root", 2);
  const std::string weights = writeWeightTree("w.root", 2);
  // Opening a file makes it ROOT's current directory, and objects created later attach to that
  // directory. A reader that left its own file current would make the caller's next tree or
  // histogram belong to a file that is then closed.
  TFile output(path("output.root").c_str(), "RECREATE");
  ASSERT_EQ(gDirectory, &output);
  expectSample(readMomentaFromDat({"ROOT", events, "events"}, kOrder, kNames, -1, 0), {0, 1});
  EXPECT_EQ(gDirectory, &output);
  EXPECT_EQ(readWeightsFromFile({"ROOT", weights, "wt", "w"}, {2}).size(), 1u);
  EXPECT_EQ(gDirectory, &output);
  // The directory has to be restored on the way out through an exception too.
  EXPECT_THROW(readWeightsFromFile({"ROOT", weights, "nope", "w"}, {2}), std::runtime_error);
  EXPECT_EQ(gDirectory, &output);
}

TEST_F(EventReaders, ConstantWeightSlicedOverTwoDevicesAndRestoresTheCurrentDevice) {
  host::setDeviceCount(3);
  // Device 2 is neither the default nor one that receives weights, so finding it current
  // afterwards proves that it was restored.
  cudaSetDevice(2);
  ::testing::internal::CaptureStderr();
  const auto buffers = readWeightsFromFile({"0.5"}, {3, 2, 0});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  int current = -1;
  cudaGetDevice(&current);
  EXPECT_EQ(current, 2);
  ASSERT_EQ(buffers.size(), 3u);
  // A device without events gets no allocation but keeps its place, so the buffers can still be
  // indexed by device.
  EXPECT_FALSE(buffers[2]);
  for (int g = 0; g < 2; ++g) {
    EXPECT_EQ(buffers[g].device(), g);
    EXPECT_EQ(download(buffers[g]), std::vector<double>(g == 0 ? 3 : 2, 0.5));
  }
  // Exact sizes show that each device holds its own slice and not the whole list: 3 * 8 = 24 and 2
  // * 8 = 16 bytes.
  EXPECT_EQ(host::allocatedBytes(0), 3 * sizeof(double));
  EXPECT_EQ(host::allocatedBytes(1), 2 * sizeof(double));
}

// The file holds three weights for zero events, yet no mismatch is raised: with nothing to weight,
// the list's length does not matter.
TEST_F(EventReaders, NoEventsGiveEmptyBuffersAndNoMessage) {
  host::setDeviceCount(2);
  for (const std::vector<std::string>& fileinfo :
       {std::vector<std::string>{"0.5"}, std::vector<std::string>{"dat", writeText("w.dat", "1 2 3")}}) {
    ::testing::internal::CaptureStderr();
    const auto buffers = readWeightsFromFile(fileinfo, {0, 0});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(buffers.size(), 2u);
    EXPECT_FALSE(buffers[0]);
    EXPECT_FALSE(buffers[1]);
  }
}

// A constant weight is its whole text one finite number, as in a weight file; anything else is refused showing it.
TEST_F(EventReaders, ConstantWeightThatIsNotWhollyAFiniteNumberThrowsInvalidArgument) {
  // A list of one element is taken as a constant, so even "dat" is parsed as a number here.
  // "0.5abc" and "0.5 0.5" start with a valid number and are refused for what follows it.
  for (const std::string text : {"half", "nan", "inf", "0.5abc", "1e999", "dat", "", "0.5 0.5"}) {
    SCOPED_TRACE(text);
    try {
      readWeightsFromFile({text}, {2});
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("the constant weight \"" + text + "\" is not a finite number"),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(host::allocatedBytes(0), 0u);
  }
  // Blanks around the number are allowed, negative weights are kept, and a value too small for a
  // double counts as 0.
  const struct {
    std::string text;
    double value;
  } accepted[] = {{" 0.25\t", 0.25}, {"-2", -2.0}, {"1e-400", 0.0}};
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(download(readWeightsFromFile({c.text}, {2})[0]), std::vector<double>(2, c.value));
  }
}

TEST_F(EventReaders, WeightFilesSlicedInDeviceOrder) {
  host::setDeviceCount(2);
  const std::vector<double> six = {1.0, 1.5, 2.0, 2.5, 3.0, 3.5};
  // Line breaks, tabs and blank lines all just separate values. The word "end" stops the list, so
  // 7 and 8 are not read and six weights remain.
  const std::string text = writeText("w.dat", "1 1.5\r\n2\t2.5\n\n3 3.5 end 7 8");
  const std::string root = writeWeightTree("w.root", 6);
  // The lower-case type and an extra fifth element must give the same result as the plain ROOT
  // list.
  for (const auto& fileinfo : {std::vector<std::string>{"dat", text}, std::vector<std::string>{"ROOT", root, "wt", "w"},
                               std::vector<std::string>{"root", root, "wt", "w", "ignored"}}) {
    SCOPED_TRACE(fileinfo[0]);
    const auto buffers = readWeightsFromFile(fileinfo, {4, 2});
    ASSERT_EQ(buffers.size(), 2u);
    // Counts {4, 2} cut the list in file order: 1 to 2.5 go to device 0, 3 and 3.5 to device 1.
    EXPECT_EQ(download(buffers[0]), std::vector<double>(six.begin(), six.begin() + 4));
    EXPECT_EQ(download(buffers[1]), std::vector<double>(six.begin() + 4, six.end()));
    EXPECT_EQ(buffers[1].device(), 1);
  }
  // A device with count 0 takes nothing from the list, so device 1 starts at the first weight.
  const auto skipped = readWeightsFromFile({"dat", text}, {0, 6});
  EXPECT_FALSE(skipped[0]);
  EXPECT_EQ(download(skipped[1]), six);
}

// `counts` holds the events per device; their sum is what the number of weights in the file is
// compared with.
struct RefusedWeightsCase {
  const char* label;
  std::vector<std::string> fileinfo;
  std::vector<int> counts;
  std::string message;
};

TEST_F(EventReaders, WeightsRefusedThrowNamingTheFile) {
  host::setDeviceCount(2);
  const std::string four = writeText("four.dat", "1 2 3 4");
  const std::string eight = writeText("eight.dat", "1 2 3 4 5 6 7 8");
  const std::string root = writeWeightTree("w.root", 5);
  const std::string missing = path("missing.dat");
  // "0.5abc" is not taken as 0.5: the list ends before it, with 2 weights for the 3 events asked
  // for.
  const std::string partly = writeText("partly.dat", "1 2 0.5abc");
  const std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A list that is too long is refused like one that is too short, because a surplus also means
  // that weights and events do not belong together. The negative count is refused even for a
  // constant weight, which has no length to compare.
  const std::vector<RefusedWeightsCase> cases = {
      {"empty fileinfo", {}, {3, 3}, "Error: fileinfo must contain at least file type and filename"},
      {"short list", {"dat", four}, {3, 3}, "Error: Weights size 4 in file " + four + " does not match total events 6"},
      {"long list", {"dat", eight}, {3, 3},
       "Error: Weights size 8 in file " + eight + " does not match total events 6"},
      {"missing text file", {"dat", missing}, {1, 0},
       "Error: Cannot open file " + missing + ": No such file or directory"},
      {"a token that is only partly a number ends the list", {"dat", partly}, {2, 1},
       "Error: Weights size 2 in file " + partly + " does not match total events 3"},
      {"FIFO", {"dat", fifo}, {1, 0}, "Error: File " + fifo + " is a FIFO, not a regular file"},
      {"directory as ROOT file", {"ROOT", dir_.string(), "wt", "w"}, {1, 0},
       "Error: File " + dir_.string() + " is a directory, not a regular file"},
      {"unknown type", {"csv", four}, {4, 0}, "Error: Unknown file type: csv (file " + four + ")"},
      {"ROOT list without branch", {"ROOT", root, "wt"}, {5, 0},
       "Error: For ROOT files, fileinfo must contain at least file type, filename, TTree name and weight branch name "
       "(file " + root + ")"},
      {"missing ROOT file", {"ROOT", missing, "wt", "w"}, {1, 0}, "Error: Cannot open ROOT file " + missing},
      {"text file given as ROOT", {"root", four, "wt", "w"}, {4, 0}, "Error: Cannot open ROOT file " + four},
      {"missing tree", {"ROOT", root, "nope", "w"}, {5, 0}, "Error: Cannot find TTree nope in file " + root},
      {"missing branch", {"ROOT", root, "wt", "nope"}, {5, 0},
       "Error: Cannot find branch nope in TTree wt in file " + root},
      {"float branch", {"ROOT", root, "wt", "wf"}, {5, 0},
       "Error: Branch wf of TTree wt in file " + root + " is not a double branch"},
      {"ROOT count mismatch", {"ROOT", root, "wt", "w"}, {3, 3},
       "Error: Weights size 5 in file " + root + " does not match total events 6"},
      {"negative count", {"0.5"}, {3, -1}, "Error: Negative event count -1 for GPU 1 when reading weights"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      readWeightsFromFile(c.fileinfo, c.counts);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      // The complete message is compared, so it must give the path and both sizes in exactly this
      // form.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Both devices are checked, since a list can be refused after its file has been read
    // successfully.
    EXPECT_EQ(allocatedOnAllDevices(), 0u);
  }
}

TEST_F(EventReaders, FailedWeightUploadFreesEarlierSlicesNamesTheGpuAndRestoresTheDevice) {
  host::setDeviceCount(2);
  struct Case {
    const char* label;
    std::vector<int> counts;
    std::size_t budget;
    std::string start;
  };
  // In the first case 2 * 8 = 16 bytes fit on device 0, while 1000 * 8 = 8000 exceed the 4096 of
  // device 1. In the second there are counts for three devices but two exist, so devices 0 and 1
  // are already filled when the third fails.
  const std::vector<Case> cases = {
      {"allocation refused on GPU 1", {2, 1000}, 4096, "Error: cudaMalloc failed for GPU 1"},
      {"GPU 2 does not exist", {2, 2, 2}, 0, "Error: cudaSetDevice failed for GPU 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    expectRefusedCleanly([&] { readWeightsFromFile({"2.0"}, c.counts); }, c.budget, c.start);
  }
}

/// Events of sample s: E = 100 s + event, so that every slice shows where it came from.
MomentaMap sample(int s, int n) {
  MomentaMap m;
  // Both particles share the energy and differ in px, 1 for "a" and 2 for "b", so mixed-up
  // particles are noticed as well as misplaced events. With n = 0 the map has no keys at all.
  for (int e = 0; e < n; ++e) {
    m["a"].emplace_back(100.0 * s + e, 1.0, 0.0, 0.0);
    m["b"].emplace_back(100.0 * s + e, 2.0, 0.0, 0.0);
  }
  return m;
}

// Reduces a slice to the energies that tell sample and event apart: 102 is event 2 of sample 1.
std::vector<double> energies(const std::vector<LorentzVector>& v) {
  std::vector<double> e;
  for (const auto& p : v) e.push_back(p.E);
  return e;
}

// Both forms of the cut: copying the samples, and taking them (their vectors freed as the devices get their parts).
TEST_F(EventReaders, MergeMapsGivesContiguousSlicesPhaseSpaceThenDataThenBackground) {
  host::setDeviceCount(3);
  const std::vector<MomentaMap> samples = {sample(0, 5), sample(1, 4), sample(2, 3)};
  for (const bool taking : {false, true}) {
    // A fresh copy for each form, since the taking form empties the vector it is given.
    std::vector<MomentaMap> taken = samples;
    const auto cut = [&](const std::vector<std::vector<int>>& counts) {
      return taking ? mergeMaps(std::move(taken), counts) : mergeMaps(samples, counts);
    };
    // Row g holds device g's counts per sample, and each sample is handed out from front to back.
    // Device 1 takes 3 of sample 0 after the 2 of device 0, none of sample 1, and 2 of sample 2
    // after the first: 2, 3, 4, 201, 202.
    const auto perGpu = cut({{2, 1, 1}, {3, 0, 2}, {0, 3, 0}});
    EXPECT_EQ(taken.empty(), taking);
    const std::vector<std::vector<double>> expected = {
        {0, 1, 100, 200}, {2, 3, 4, 201, 202}, {101, 102, 103}};
    ASSERT_EQ(perGpu.size(), 3u);
    for (int g = 0; g < 3; ++g) {
      ASSERT_EQ(perGpu[g].size(), 2u) << "GPU " << g;
      EXPECT_EQ(energies(perGpu[g].at("a")), expected[g]) << "GPU " << g;
      EXPECT_EQ(energies(perGpu[g].at("b")), expected[g]) << "GPU " << g;
      EXPECT_EQ(perGpu[g].at("b").front().px, 2.0);
    }
    // Filled again because the first cut may have taken the samples.
    taken = samples;
    const auto idle = cut({{5, 4, 3}, {0, 0, 0}});
    ASSERT_EQ(idle.size(), 2u);
    // A device without events gets a map without keys, not particles with empty vectors.
    EXPECT_TRUE(idle[1].empty());
    EXPECT_EQ(energies(idle[0].at("a")), (std::vector<double>{0, 1, 2, 3, 4, 100, 101, 102, 103, 200, 201, 202}));
    taken.clear();
    // Without samples there is nothing to cut, and the result has no entries even though counts
    // for two devices were given.
    EXPECT_TRUE((taking ? mergeMaps(std::move(taken), {{1}, {2}}) : mergeMaps({}, {{1}, {2}})).empty());
  }
}

// A refused cut of taken samples leaves them as they were.
TEST_F(EventReaders, MergeMapsRefusesCountsTheSamplesCannotServe) {
  const std::vector<MomentaMap> samples = {sample(0, 3), sample(1, 2)};
  // The first counts ask for 2 + 2 = 4 events of a sample that has 3; the second give one sample
  // per device where there are two.
  for (const std::vector<std::vector<int>>& counts : {std::vector<std::vector<int>>{{2, 1}, {2, 1}},
                                                       std::vector<std::vector<int>>{{3}}}) {
    EXPECT_THROW(mergeMaps(samples, counts), std::runtime_error);
    std::vector<MomentaMap> taken = samples;
    EXPECT_THROW(mergeMaps(std::move(taken), counts), std::runtime_error);
    ASSERT_EQ(taken.size(), 2u);
    // The counts have to be checked before anything is moved out, otherwise a refused call would
    // leave the caller with partly emptied samples.
    for (std::size_t s = 0; s < 2; ++s) EXPECT_EQ(energies(taken[s].at("a")), energies(samples[s].at("a")));
  }
}

TEST_F(EventReaders, ConvertToLorentzVectorsLaysOutEventsMajorWithZerosForAbsentParticles) {
  host::setDeviceCount(3);
  cudaSetDevice(2);
  // The index decides the slot within an event and differs from the alphabetical order of the map,
  // so an array filled in map order would fail.
  const std::map<std::string, int> index = {{"a", 2}, {"b", 0}, {"c", 1}};
  std::vector<MomentaMap> perGpu(3);
  for (int e = 0; e < 3; ++e) {
    perGpu[0]["a"].emplace_back(e, 1, 0, 0);
    perGpu[0]["b"].emplace_back(e, 2, 0, 0);
    perGpu[0]["c"].emplace_back(e, 3, 0, 0);
    // "x" has no index and must be left out: device 0 holds 3 events * 3 indexed particles = 9
    // vectors, not 12.
    perGpu[0]["x"].emplace_back(e, 9, 9, 9);
  }
  for (int e = 0; e < 2; ++e) {
    // Device 1 has no "b"; its slot must still exist, filled with zeros, so that positions stay
    // the same on all devices.
    perGpu[1]["a"].emplace_back(10 + e, 1, 0, 0);
    perGpu[1]["c"].emplace_back(10 + e, 3, 0, 0);
  }
  const auto buffers = convertToLorentzVectors(perGpu, index);
  int current = -1;
  cudaGetDevice(&current);
  EXPECT_EQ(current, 2);
  ASSERT_EQ(buffers.size(), 3u);
  EXPECT_FALSE(buffers[2]);
  const auto gpu0 = download(buffers[0]);
  const auto gpu1 = download(buffers[1]);
  ASSERT_EQ(gpu0.size(), 9u);
  ASSERT_EQ(gpu1.size(), 6u);
  EXPECT_EQ(buffers[1].device(), 1);
  for (int e = 0; e < 3; ++e) {
    // Event e's particle sits at e * 3 + index, so "a" of event 1 is at 1 * 3 + 2 = 5.
    EXPECT_TRUE(same(gpu0[e * 3 + 2], LorentzVector(e, 1, 0, 0)));
    EXPECT_TRUE(same(gpu0[e * 3 + 0], LorentzVector(e, 2, 0, 0)));
    EXPECT_TRUE(same(gpu0[e * 3 + 1], LorentzVector(e, 3, 0, 0)));
  }
  for (int e = 0; e < 2; ++e) {
    EXPECT_TRUE(same(gpu1[e * 3 + 2], LorentzVector(10 + e, 1, 0, 0)));
    EXPECT_TRUE(same(gpu1[e * 3 + 0], LorentzVector(0, 0, 0, 0)));
    EXPECT_TRUE(same(gpu1[e * 3 + 1], LorentzVector(10 + e, 3, 0, 0)));
  }
}

TEST_F(EventReaders, ConvertToLorentzVectorsFailuresFreeEverything) {
  host::setDeviceCount(2);
  const std::map<std::string, int> index = {{"a", 0}, {"b", 1}};
  std::vector<MomentaMap> fits(2);
  fits[0]["a"].assign(4, LorentzVector(1, 0, 0, 0));
  fits[0]["b"].assign(4, LorentzVector(2, 0, 0, 0));
  fits[1] = fits[0];
  // Device 1 gets 200 * 2 = 400 four-vectors, more than 4096 bytes can hold, while the 8 of device
  // 0 fit. The failure thus comes after a successful upload that has to be undone.
  fits[1]["a"].resize(200);
  fits[1]["b"].resize(200);
  std::vector<MomentaMap> ragged = fits;
  // One event fewer for "b" alone: 199 against 200, which would leave the last event without a
  // value for it.
  ragged[1]["b"].pop_back();
  struct Case {
    const char* label;
    const std::vector<MomentaMap>* maps;
    std::map<std::string, int> index;
    std::size_t budget;
    std::string start;
  };
  // The same maps serve two cases: with two particles the valid indices are 0 and 1, so index 2
  // would write past an event's slots. The cases hold pointers to the maps, which therefore have
  // to outlive them.
  const std::vector<Case> cases = {
      {"allocation refused on GPU 1", &fits, index, 4096, "Error: cudaMalloc failed for GPU 1"},
      {"particles of unequal length on GPU 1", &ragged, index, 0, "Error: Particle b has 199 events on GPU 1"},
      {"index outside the particle count", &fits, {{"a", 0}, {"b", 2}}, 0, "Error: Particle b has index 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    expectRefusedCleanly([&] { convertToLorentzVectors(*c.maps, c.index); }, c.budget, c.start);
  }
}

}  // namespace
}  // namespace ornex
