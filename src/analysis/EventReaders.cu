#include "analysis/EventReaders.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "analysis/RootHeaders.h"
#include "config/InputFiles.h"

namespace ornex {

namespace {

void printLine(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
}

bool isRootType(const std::string& type) { return type == "ROOT" || type == "root"; }

/// Reads one finite decimal number at `*cursor` (leading white space skipped) and advances the cursor past it;
/// false, cursor unchanged, when there is none. A number too small for a double reads as strtod gives it (0 or a
/// subnormal); one too large is refused.
bool readNumber(const char** cursor, double* value) {
  char* end = nullptr;
  const double v = std::strtod(*cursor, &end);
  if (end == *cursor || !std::isfinite(v)) return false;
  *cursor = end;
  *value = v;
  return true;
}

/// Bad lines shown in full per file before the reader only counts them; the rest are in the closing count.
constexpr int kShownBadLines = 5;
/// Bytes of a bad line that its warning shows.
constexpr std::size_t kShownLineBytes = 80;

/// The start of a bad line as a warning shows it: printable ASCII kept, every other byte as \xHH, cut after
/// kShownLineBytes bytes ("..." marks the cut).
std::string shownLine(const std::string& line) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < line.size() && i < kShownLineBytes; ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += std::string("\\x") + digits[c >> 4] + digits[c & 15];
    }
  }
  return line.size() > kShownLineBytes ? out + "..." : out;
}

/// Why `name` cannot be read as a regular file ("Error: " line), or empty when it can be opened.
std::string notRegularFileError(const std::string& name) {
  const std::string problem = nonRegularFileProblem(name);
  return problem.empty() ? std::string() : "Error: File " + describePath(name) + " " + problem;
}

/// The "Error: " line for a text file that cannot be opened.
std::string cannotOpenError(const std::string& name) {
  return "Error: Cannot open file " + describePath(name) + ": " + std::strerror(errno);
}

/// Reads E, px, py, pz from the start of a text line; what follows the fourth number is ignored.
bool readFourMomentum(const std::string& line, LorentzVector* p) {
  const char* cursor = line.c_str();
  return readNumber(&cursor, &p->E) && readNumber(&cursor, &p->px) && readNumber(&cursor, &p->py) &&
         readNumber(&cursor, &p->pz);
}

/// Closes and deletes a ROOT file (the trees read from it go with it).
struct RootFileCloser {
  void operator()(TFile* file) const {
    file->Close();
    delete file;
  }
};
using RootFile = std::unique_ptr<TFile, RootFileCloser>;

/// An open ROOT file and one of its trees, or the "Error: " line saying why there is none.
struct RootTree {
  RootFile file;
  TTree* tree = nullptr;
  std::string error;
};

RootTree openRootTree(const std::string& name, const std::string& treeName) {
  RootTree result;
  TFile* file = TFile::Open(name.c_str(), "READ");
  if (file == nullptr || file->IsZombie()) {
    delete file;
    result.error = "Error: Cannot open ROOT file " + name;
    return result;
  }
  result.file.reset(file);
  result.tree = file->Get<TTree>(treeName.c_str());
  if (result.tree == nullptr) {
    result.error = "Error: Cannot find TTree " + treeName + " in file " + name;
    result.file.reset();
  }
  return result;
}

/// The "Error: " line for a SetBranchAddress result below 0 (missing branch or a type that does not match).
std::string branchError(int code, const std::string& branch, const std::string& treeName, const std::string& file,
                        const char* expected) {
  if (code == TTree::kMissingBranch)
    return "Error: Cannot find branch " + branch + " in TTree " + treeName + " in file " + file;
  return "Error: Branch " + branch + " of TTree " + treeName + " in file " + file + " is not a " + expected +
         " branch";
}

/// The mother is the one configured name absent from the data order ("" when there is none); false when there
/// are several.
bool findMother(const std::vector<std::string>& order, const std::vector<std::string>& particleNames,
                std::string* mother) {
  bool found = false;
  for (const auto& name : particleNames) {
    if (std::find(order.begin(), order.end(), name) != order.end()) continue;
    if (found) return false;
    *mother = name;
    found = true;
  }
  return true;
}

/// The vectors one sample fills: one per particle of the data order, and the mother's.
struct SampleSlots {
  std::vector<std::vector<LorentzVector>*> finals;
  std::vector<LorentzVector>* mother = nullptr;

  SampleSlots(MomentaMap& result, const std::vector<std::string>& order, const std::string& motherName) {
    for (const auto& name : order) finals.push_back(&result[name]);
    mother = &result[motherName];
  }

  /// Appends the mother of the event whose final-state particles were appended last.
  void appendMother() {
    LorentzVector sum;
    for (const auto* v : finals) sum = sum + v->back();
    mother->push_back(sum);
  }

  void reserve(std::size_t events) {
    for (auto* v : finals) v->reserve(events);
    mother->reserve(events);
  }
};

void clearSample(MomentaMap& result) {
  for (auto& entry : result) entry.second.clear();
}

/// The event of a text sample being assembled: its N lines in data order, and the first bad one among them.
struct TextEvent {
  std::vector<LorentzVector> lines;
  std::size_t filled = 0;
  long long badLine = 0;  // line number (from 1) of the first bad line, 0 when every line was read
  std::string badText;
};

/// Counts and reports the events of one text sample dropped for their bad lines: the first kShownBadLines with
/// one warning each, the rest in the closing count.
struct DroppedEvents {
  const std::string& file;
  long long count = 0;

  void report(long long event, const TextEvent& e) {
    if (++count > kShownBadLines) return;
    printLine("Warning: Invalid line format in file " + file + " line " + std::to_string(e.badLine) + ", event " +
              std::to_string(event) + " dropped: " + shownLine(e.badText));
    if (count == kShownBadLines)
      printLine("Warning: Further events of file " + file + " with invalid lines are dropped and counted only");
  }

  ~DroppedEvents() {
    if (count > 0)
      printLine("Warning: Dropped " + std::to_string(count) + " event" + (count == 1 ? "" : "s") + " of file " +
                file + " with invalid lines");
  }
};

void readTextEvents(const std::string& name, const std::vector<std::string>& order, const std::string& motherName,
                    int maxEvents, int skipEvents, MomentaMap& result) {
  const std::string notRegular = notRegularFileError(name);
  if (!notRegular.empty()) {
    printLine(notRegular);
    return;
  }
  std::ifstream in(name);
  if (!in) {
    printLine(cannotOpenError(name));
    return;
  }
  SampleSlots slots(result, order, motherName);
  const std::size_t n = order.size();
  const long long skip = std::max(skipEvents, 0);
  // Every non-empty line takes the slot of one particle of one event, a bad line too, so that a bad line costs its
  // own event and never shifts the later lines into other events.
  TextEvent event;
  event.lines.resize(n);
  DroppedEvents dropped{name};
  long long lineNumber = 0, fileEvent = 0, good = 0, delivered = 0;
  std::string line;
  while (std::getline(in, line)) {
    ++lineNumber;
    if (lineNumber == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);  // UTF-8 byte-order mark
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (!readFourMomentum(line, &event.lines[event.filled]) && event.badLine == 0) {
      event.badLine = lineNumber;
      event.badText = line;
    }
    if (++event.filled < n) continue;
    // Skipped events are the first `skip` good ones; bad events among them were reported by the reading that
    // delivered that part of the file.
    if (event.badLine != 0) {
      if (good >= skip) dropped.report(fileEvent, event);
    } else if (good++ >= skip) {
      for (std::size_t k = 0; k < n; ++k) slots.finals[k]->push_back(event.lines[k]);
      slots.appendMother();
      if (++delivered == maxEvents) return;
    }
    ++fileEvent;
    event.filled = 0;
    event.badLine = 0;
  }
  if (event.filled != 0 && good >= skip)
    printLine("Warning: Incomplete last event in file " + name + ": dropped " + std::to_string(event.filled) +
              " of its " + std::to_string(n) + " lines");
}

void readRootEvents(const std::vector<std::string>& fileinfo, const std::vector<std::string>& order,
                    const std::string& motherName, int maxEvents, int skipEvents, MomentaMap& result) {
  if (fileinfo.size() < 3) {
    printLine("Error: For ROOT files, fileinfo must contain at least file type, filename and TTree name");
    return;
  }
  const std::string& name = fileinfo[1];
  const std::size_t n = order.size();
  // The four-vectors the tree writes into outlive the file, and the caller's ROOT directory (an output file it
  // is writing, say) is current again once the file is closed.
  const TDirectory::TContext keepDirectory;
  std::vector<TLorentzVector> vectors(n);
  std::vector<TLorentzVector*> addresses(n);
  const std::string notRegular = notRegularFileError(name);
  if (!notRegular.empty()) {
    printLine(notRegular);
    return;
  }
  RootTree input = openRootTree(name, fileinfo[2]);
  if (!input.error.empty()) {
    printLine(input.error);
    return;
  }
  const bool named = fileinfo.size() >= 3 + n;
  for (std::size_t k = 0; k < n; ++k) {
    const std::string& branch = named ? fileinfo[3 + k] : order[k];
    addresses[k] = &vectors[k];
    const int code = input.tree->SetBranchAddress(branch.c_str(), &addresses[k]);
    if (code < 0) {
      printLine(branchError(code, branch, fileinfo[2], name, "TLorentzVector"));
      return;
    }
  }
  const long long entries = input.tree->GetEntries();
  const long long first = std::min<long long>(std::max(skipEvents, 0), entries);
  const long long last = maxEvents >= 1 ? std::min<long long>(entries, first + maxEvents) : entries;
  SampleSlots slots(result, order, motherName);
  slots.reserve(static_cast<std::size_t>(last - first));
  for (long long e = first; e < last; ++e) {
    if (input.tree->GetEntry(e) <= 0) {
      printLine("Error: Cannot read entry " + std::to_string(e) + " of TTree " + fileinfo[2] + " in file " + name);
      clearSample(result);
      return;
    }
    for (std::size_t k = 0; k < n; ++k) {
      const TLorentzVector& v = *addresses[k];
      slots.finals[k]->emplace_back(v.E(), v.Px(), v.Py(), v.Pz());
    }
    slots.appendMother();
  }
  input.tree->ResetBranchAddresses();
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

/// Numbers of a weight text file, separated by white space, read to the end or to the first token that is not
/// wholly a finite number ("0.5abc" is not one).
std::vector<double> readTextWeights(const std::string& name) {
  std::ifstream in(name);
  if (!in) throw std::runtime_error(cannotOpenError(name));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<double> weights;
  const char* cursor = text.c_str();
  const char* const end = cursor + text.size();
  double w = 0.0;
  while (readNumber(&cursor, &w) && (cursor == end || isBlank(*cursor))) weights.push_back(w);
  return weights;
}

/// Every entry of the double branch fileinfo[3] of tree fileinfo[2].
std::vector<double> readRootWeights(const std::vector<std::string>& fileinfo) {
  if (fileinfo.size() < 4)
    throw std::runtime_error(
        "Error: For ROOT files, fileinfo must contain at least file type, filename, TTree name and weight branch "
        "name (file " + fileinfo[1] + ")");
  const std::string& name = fileinfo[1];
  const TDirectory::TContext keepDirectory;
  RootTree input = openRootTree(name, fileinfo[2]);
  if (!input.error.empty()) throw std::runtime_error(input.error);
  double value = 0.0;
  const int code = input.tree->SetBranchAddress(fileinfo[3].c_str(), &value);
  if (code < 0) throw std::runtime_error(branchError(code, fileinfo[3], fileinfo[2], name, "double"));
  const long long entries = input.tree->GetEntries();
  std::vector<double> weights;
  weights.reserve(static_cast<std::size_t>(entries));
  for (long long e = 0; e < entries; ++e) {
    if (input.tree->GetEntry(e) <= 0) {
      input.tree->ResetBranchAddresses();
      throw std::runtime_error("Error: Cannot read entry " + std::to_string(e) + " of TTree " + fileinfo[2] +
                               " in file " + name);
    }
    if (!std::isfinite(value)) {
      input.tree->ResetBranchAddresses();
      throw std::runtime_error("Error: Weight " + std::to_string(value) + " of entry " + std::to_string(e) +
                               " in branch " + fileinfo[3] + " of TTree " + fileinfo[2] + " in file " + name +
                               " is not a finite number");
    }
    weights.push_back(value);
  }
  input.tree->ResetBranchAddresses();
  return weights;
}

/// The constant weight of a one-entry weight list: the whole text (white space around it aside) one finite number.
double constantWeight(const std::string& text) {
  const char* cursor = text.c_str();
  double w = 0.0;
  const bool number = readNumber(&cursor, &w);
  while (isBlank(*cursor)) ++cursor;
  if (!number || *cursor != '\0' || cursor != text.c_str() + text.size())
    throw std::invalid_argument("the constant weight \"" + shownLine(text) +
                                "\" is not a finite number (a weight file is [dat, path] or [root, path, tree, "
                                "branch])");
  return w;
}

/// Guard that restores the device current at its construction.
DeviceGuard keepCurrentDevice() {
  int device = 0;
  cudaGetDevice(&device);
  return DeviceGuard(device);
}

/// Selects `gpu` and uploads `count` elements of `host` there; throws std::runtime_error naming the GPU when the
/// selection, the allocation or the copy fails (the allocation is freed then).
template <typename T>
DeviceBuffer<T> uploadToGpu(int gpu, const T* host, std::size_t count, const std::string& what) {
  const std::string where = " failed for GPU " + std::to_string(gpu);
  const cudaError_t selected = cudaSetDevice(gpu);
  if (selected != cudaSuccess) {
    cudaGetLastError();
    throw std::runtime_error("Error: cudaSetDevice" + where + ": " + cudaGetErrorString(selected));
  }
  DeviceBuffer<T> buffer(gpu, count, "Error: cudaMalloc" + where + " (" + what + ")");
  const cudaError_t copied = cudaMemcpy(buffer.get(), host, buffer.bytes(), cudaMemcpyHostToDevice);
  if (copied != cudaSuccess) {
    cudaGetLastError();
    throw std::runtime_error("Error: cudaMemcpy" + where + " (" + what + "): " + cudaGetErrorString(copied));
  }
  return buffer;
}

}  // namespace

MomentaMap readMomentaFromDat(const std::vector<std::string>& fileinfo, const std::vector<std::string>& order,
                              const std::vector<std::string>& particleNames, int maxEvents, int skipEvents) {
  MomentaMap result;
  for (const auto& name : particleNames) result[name];
  if (fileinfo.size() < 2) {
    printLine("Error: fileinfo must contain at least file type and filename");
    return result;
  }
  std::string mother;
  if (!findMother(order, particleNames, &mother)) {
    printLine("Error: Found multiple particles in particlelists not present in particleNames");
    return result;
  }
  if (order.empty()) {
    printLine("Error: The data order names no final-state particle, so nothing is read from " + fileinfo[1]);
    return result;
  }
  const std::string& type = fileinfo[0];
  if (type == "dat")
    readTextEvents(fileinfo[1], order, mother, maxEvents, skipEvents, result);
  else if (isRootType(type))
    readRootEvents(fileinfo, order, mother, maxEvents, skipEvents, result);
  else
    printLine("Error: Unknown file type: " + type);
  return result;
}

std::vector<DeviceBuffer<double>> readWeightsFromFile(const std::vector<std::string>& fileinfo,
                                                      const std::vector<int>& gpuCounts) {
  std::size_t total = 0;
  for (std::size_t g = 0; g < gpuCounts.size(); ++g) {
    if (gpuCounts[g] < 0)
      throw std::runtime_error("Error: Negative event count " + std::to_string(gpuCounts[g]) + " for GPU " +
                               std::to_string(g) + " when reading weights");
    total += static_cast<std::size_t>(gpuCounts[g]);
  }
  if (fileinfo.empty()) throw std::runtime_error("Error: fileinfo must contain at least file type and filename");
  std::vector<double> weights;
  if (fileinfo.size() == 1) {
    weights.assign(total, constantWeight(fileinfo[0]));
  } else if (total > 0) {
    const std::string& type = fileinfo[0];
    const std::string& name = fileinfo[1];
    const std::string notRegular = notRegularFileError(name);
    if (!notRegular.empty()) throw std::runtime_error(notRegular);
    if (type == "dat")
      weights = readTextWeights(name);
    else if (isRootType(type))
      weights = readRootWeights(fileinfo);
    else
      throw std::runtime_error("Error: Unknown file type: " + type + " (file " + name + ")");
    if (weights.size() != total)
      throw std::runtime_error("Error: Weights size " + std::to_string(weights.size()) + " in file " + name +
                               " does not match total events " + std::to_string(total));
  }
  const DeviceGuard keep = keepCurrentDevice();
  std::vector<DeviceBuffer<double>> buffers(gpuCounts.size());
  std::size_t offset = 0;
  for (std::size_t g = 0; g < gpuCounts.size(); ++g) {
    const std::size_t count = static_cast<std::size_t>(gpuCounts[g]);
    if (count == 0) continue;
    buffers[g] = uploadToGpu(static_cast<int>(g), weights.data() + offset, count, "weights");
    offset += count;
  }
  return buffers;
}

namespace {

/// mergeMaps of `samples`; with a non-null `consumed` (the same samples, writable) every particle's vectors are
/// freed in all samples as soon as each device has its part of them, so that the samples and their cut together
/// take little more memory than the samples alone.
std::vector<MomentaMap> cutSamples(const std::vector<MomentaMap>& samples,
                                   const std::vector<std::vector<int>>& gpuCounts,
                                   std::vector<MomentaMap>* consumed) {
  std::vector<MomentaMap> result;
  if (samples.empty()) return result;
  // Every device's first event of every sample; the whole cut is checked before anything is copied or freed.
  std::vector<std::vector<std::size_t>> begins(gpuCounts.size());
  std::vector<std::size_t> position(samples.size(), 0);
  for (std::size_t g = 0; g < gpuCounts.size(); ++g) {
    const std::vector<int>& counts = gpuCounts[g];
    if (counts.size() < samples.size())
      throw std::runtime_error("Error: The event counts of GPU " + std::to_string(g) + " name " +
                               std::to_string(counts.size()) + " samples, but there are " +
                               std::to_string(samples.size()));
    begins[g] = position;
    for (std::size_t s = 0; s < samples.size(); ++s) {
      if (counts[s] <= 0) continue;
      const std::size_t begin = position[s];
      const std::size_t end = begin + static_cast<std::size_t>(counts[s]);
      for (const auto& [name, vectors] : samples[s]) {
        if (end > vectors.size())
          throw std::runtime_error("Error: GPU " + std::to_string(g) + " takes events " + std::to_string(begin) +
                                   " to " + std::to_string(end - 1) + " of sample " + std::to_string(s) +
                                   ", but particle " + name + " has " + std::to_string(vectors.size()) + " events");
      }
      position[s] = end;
    }
  }
  std::set<std::string> names;
  for (const auto& sample : samples)
    for (const auto& entry : sample) names.insert(entry.first);
  result.resize(gpuCounts.size());
  for (const auto& name : names) {
    for (std::size_t g = 0; g < gpuCounts.size(); ++g) {
      std::size_t total = 0;
      bool taken = false;
      for (std::size_t s = 0; s < samples.size(); ++s) {
        if (gpuCounts[g][s] <= 0 || samples[s].count(name) == 0) continue;
        total += static_cast<std::size_t>(gpuCounts[g][s]);
        taken = true;
      }
      if (!taken) continue;
      auto& target = result[g][name];
      target.reserve(total);
      for (std::size_t s = 0; s < samples.size(); ++s) {
        const auto found = samples[s].find(name);
        if (gpuCounts[g][s] <= 0 || found == samples[s].end()) continue;
        const auto first = found->second.begin() + static_cast<std::ptrdiff_t>(begins[g][s]);
        target.insert(target.end(), first, first + gpuCounts[g][s]);
      }
    }
    if (consumed != nullptr)
      for (auto& sample : *consumed) {
        const auto found = sample.find(name);
        if (found != sample.end()) std::vector<LorentzVector>().swap(found->second);
      }
  }
  return result;
}

}  // namespace

std::vector<MomentaMap> mergeMaps(const std::vector<MomentaMap>& samples,
                                  const std::vector<std::vector<int>>& gpuCounts) {
  return cutSamples(samples, gpuCounts, nullptr);
}

std::vector<MomentaMap> mergeMaps(std::vector<MomentaMap>&& samples, const std::vector<std::vector<int>>& gpuCounts) {
  std::vector<MomentaMap> result = cutSamples(samples, gpuCounts, &samples);
  samples.clear();
  return result;
}

std::vector<DeviceBuffer<LorentzVector>> convertToLorentzVectors(const std::vector<MomentaMap>& perGpu,
                                                                 const std::map<std::string, int>& index) {
  const std::size_t nParticles = index.size();
  for (const auto& [name, k] : index) {
    if (k < 0 || static_cast<std::size_t>(k) >= nParticles)
      throw std::runtime_error("Error: Particle " + name + " has index " + std::to_string(k) + ", outside 0 to " +
                               std::to_string(static_cast<long long>(nParticles) - 1));
  }
  const DeviceGuard keep = keepCurrentDevice();
  std::vector<DeviceBuffer<LorentzVector>> buffers(perGpu.size());
  for (std::size_t g = 0; g < perGpu.size(); ++g) {
    const MomentaMap& map = perGpu[g];
    const std::size_t nEvents = eventCount(map);
    if (nEvents == 0 || nParticles == 0) continue;
    std::vector<LorentzVector> host(nEvents * nParticles);
    for (const auto& [name, vectors] : map) {
      const auto found = index.find(name);
      if (found == index.end()) continue;
      if (vectors.size() != nEvents)
        throw std::runtime_error("Error: Particle " + name + " has " + std::to_string(vectors.size()) +
                                 " events on GPU " + std::to_string(g) + ", particle " + map.begin()->first +
                                 " has " + std::to_string(nEvents));
      const std::size_t k = static_cast<std::size_t>(found->second);
      for (std::size_t e = 0; e < nEvents; ++e) host[e * nParticles + k] = vectors[e];
    }
    buffers[g] = uploadToGpu(static_cast<int>(g), host.data(), host.size(), "four-vectors");
  }
  return buffers;
}

}  // namespace ornex
