#include "config/ConfigParser.h"

#include <iostream>
#include <set>
#include <stdexcept>

#include "Backend.h"
#include "config/InputFiles.h"

namespace ornex {

namespace config_parser_detail {

/// Spin text of `node` as 2J+1, refused unless it is a multiple of 1/2 from 0 to kMaxSpin.
int spinOf(const YAML::Node& node, const std::string& where) {
  return checkedSpinMultiplicity(node.as<std::string>(), where);
}

/// Parity of `node`, refused unless it is +1 or -1.
int parityOf(const YAML::Node& node, const std::string& where) {
  const int parity = node.as<int>();
  checkParity(parity, where);
  return parity;
}

/// Length of the valid UTF-8 sequence starting at text[i] (1 to 4 bytes), or 0 when the bytes there are not one
/// (stray continuation bytes, overlong forms, surrogates, code points past U+10FFFF, a cut-off sequence).
std::size_t utf8SequenceLength(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

bool isValidUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

/// The text with every byte that is not part of a valid UTF-8 sequence written as \xHH, cut after 80 bytes.
std::string escapedUtf8(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < 80;) {
    const std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) {
      const auto value = static_cast<unsigned char>(text[i]);
      out += std::string("\\x") + digits[value >> 4] + digits[value & 15];
      ++i;
    } else {
      out += text.substr(i, length);
      i += length;
    }
  }
  return text.size() > 80 ? out + "..." : out;
}

/// Refuses with std::invalid_argument the first key or value of the document that is not valid UTF-8, showing it
/// with its bad bytes escaped, its line and the keys above it. Every name, spin text and label of the model is
/// checked here once, so that later messages and accessors only ever carry valid text. A collection that YAML
/// anchors share is visited once, so the walk is linear in the size of the file.
void checkUtf8(const YAML::Node& root, const std::string& path) {
  struct Frame {
    YAML::Node node;
    int parent;
    std::string label;
  };
  std::vector<Frame> frames{{root, -1, ""}};
  std::set<int> visited;
  // "under Particles > psi", from the labels of the frames above and the label of the node itself.
  auto where = [&](int frame, const std::string& last) {
    std::string keys = last;
    for (int f = frame; f > 0; f = frames[f].parent) keys = frames[f].label + (keys.empty() ? "" : " > ") + keys;
    return keys.empty() ? std::string("at the top level") : "under " + keys;
  };
  auto check = [&](const YAML::Node& node, int frame, const std::string& last, const char* what) {
    if (!node.IsScalar() || isValidUtf8(node.Scalar())) return;
    throw std::invalid_argument("config file \"" + path + "\", line " + std::to_string(node.Mark().line + 1) +
                                ": the " + what + " \"" + escapedUtf8(node.Scalar()) + "\" " + where(frame, last) +
                                " is not valid UTF-8 text");
  };
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const YAML::Node node = frames[f].node;
    const int frame = static_cast<int>(f);
    auto push = [&](const YAML::Node& child, const std::string& label) {
      if (!child.IsSequence() && !child.IsMap()) return;
      const int position = child.Mark().pos;
      if (position >= 0 && !visited.insert(position).second) return;
      frames.push_back(Frame{child, frame, label});
    };
    if (node.IsMap()) {
      for (const auto& kv : node) {
        check(kv.first, frame, "", "key");
        const std::string label = kv.first.IsScalar() ? escapedUtf8(kv.first.Scalar()) : "(key)";
        push(kv.first, label);
        check(kv.second, frame, label, "value");
        push(kv.second, label);
      }
    } else if (node.IsSequence()) {
      std::size_t index = 0;
      for (const auto& element : node) {
        const std::string label = "[" + std::to_string(index++) + "]";
        check(element, frame, label, "value");
        push(element, label);
      }
    } else {
      check(node, frame, "", "value");
    }
  }
}

/// A string or a list of strings, as a list.
std::vector<std::string> texOf(const YAML::Node& node) {
  if (node.IsSequence()) return node.as<std::vector<std::string>>();
  return {node.as<std::string>()};
}

std::vector<std::vector<double>> listOfLists(const YAML::Node& node) {
  std::vector<std::vector<double>> out;
  for (const auto& element : node) out.push_back(element.as<std::vector<double>>());
  return out;
}

/// A plot entry's problem, carried to the result file's plot check (the rest of the configuration stays usable).
struct PlotEntryError {
  std::string what;
};

/// The required key `key` of a plot entry read as T; a missing key or a value of another shape is the entry's
/// problem.
template <typename T, typename Read>
T plotValue(const YAML::Node& entry, const std::string& key, const std::string& shape, Read read) {
  const YAML::Node value = entry[key];
  if (!value) throw PlotEntryError{"no \"" + key + "\""};
  try {
    return read(value);
  } catch (const YAML::Exception&) {
    throw PlotEntryError{"\"" + key + "\" is not " + shape};
  }
}

std::vector<std::vector<std::string>> plotGroups(const YAML::Node& input) {
  std::vector<std::vector<std::string>> groups;
  for (const auto& element : input) groups.push_back(element.as<std::vector<std::string>>());
  return groups;
}

/// The "input" of a mass plot: nested lists are groups, a flat list is one group; anything else gives no group.
std::vector<std::vector<std::string>> massInput(const YAML::Node& input) {
  if (!input.IsSequence()) return {};
  bool nested = false;
  for (const auto& element : input) nested = nested || element.IsSequence();
  if (nested) return plotGroups(input);
  return {input.as<std::vector<std::string>>()};
}

PlotConfig brokenPlot(const std::string& type, const std::string& problem) {
  PlotConfig plot;
  plot.type = type;
  plot.problem = problem;
  return plot;
}

/// One entry of a "mass", "cosbeta" or "dalitz" list, or an entry of that type holding its problem.
PlotConfig readPlot(const std::string& type, const YAML::Node& entry) {
  PlotConfig plot;
  plot.type = type;
  try {
    if (!entry.IsMap())
      throw PlotEntryError{"the entry is not a map of \"input\", \"bins\", \"range\" and \"display\""};
    const auto strings = [](const YAML::Node& n) { return n.as<std::vector<std::string>>(); };
    const bool dalitz = type == "dalitz";
    if (entry["input"]) {
      const std::string shape =
          type == "mass" ? "a list of particle names or of such lists" : "a list of particle-name lists";
      plot.inputs = plotValue<std::vector<std::vector<std::string>>>(
          entry, "input", shape, [&](const YAML::Node& n) { return type == "mass" ? massInput(n) : plotGroups(n); });
    }
    if (dalitz) {
      plot.bins = plotValue<std::vector<int>>(entry, "bins", "a list of integer bin counts (x, y)",
                                              [](const YAML::Node& n) { return n.as<std::vector<int>>(); });
      plot.ranges = plotValue<std::vector<std::vector<double>>>(entry, "range", "a list of [low, high] ranges (x, y)",
                                                                [](const YAML::Node& n) { return listOfLists(n); });
    } else {
      plot.bins = {
          plotValue<int>(entry, "bins", "an integer bin count", [](const YAML::Node& n) { return n.as<int>(); })};
      plot.ranges = {plotValue<std::vector<double>>(entry, "range", "a [low, high] range",
                                                    [](const YAML::Node& n) { return n.as<std::vector<double>>(); })};
    }
    plot.display = plotValue<std::vector<std::string>>(entry, "display", "a list of axis labels", strings);
  } catch (const PlotEntryError& e) {
    return brokenPlot(type, e.what);
  } catch (const YAML::Exception& e) {
    return brokenPlot(type, std::string("the entry cannot be read: ") + e.what());
  }
  return plot;
}

}  // namespace config_parser_detail

ConfigParser::ConfigParser() = default;

ConfigParser::ConfigParser(const std::string& path) {
  // A FIFO would block the reading for good, and a directory fails without its name.
  const std::string problem = nonRegularFileProblem(path);
  if (!problem.empty()) throw std::invalid_argument("config file \"" + describePath(path) + "\" " + problem);
  try {
    const YAML::Node root = YAML::LoadFile(path);
    config_parser_detail::checkUtf8(root, path);
    if (root["Particles"]) parseParticles(root["Particles"]);
    if (root["Data"]) parseData(root["Data"]);
    if (root["Constraints"] && root["Constraints"]["identical"]) applyIdenticalGroups(root["Constraints"]["identical"]);
    if (root["Resonances"]) parseResonances(root["Resonances"]);
    if (root["DecayChains"]) parseDecayChains(root["DecayChains"]);
    if (root["Constraints"]) parseConstraints(root["Constraints"]);
    if (root["Plot"]) parsePlotConfig(root["Plot"]);
  } catch (const YAML::Exception& e) {
    parseFailed = true;
    parseErrorMessage = e.what();
    std::cerr << "Error: Failed to parse config file \"" << path << "\": " << e.what() << std::endl;
  }
}

void ConfigParser::parseParticles(const YAML::Node& node) {
  for (const auto& entry : node) {
    Particle particle;
    particle.name = entry.first.as<std::string>();
    const YAML::Node& value = entry.second;
    const std::string where = "particle \"" + particle.name + "\"";
    // Particles are found by name everywhere downstream (steps, data order, momenta): a second entry of one name
    // would stand for a final-state particle that no event line fills.
    if (particleIndex.count(particle.name) > 0)
      throw std::invalid_argument(where + " is listed twice under \"Particles\"; particle names must be unique");
    particle.J = config_parser_detail::spinOf(value["J"], where + " J");
    particle.P = config_parser_detail::parityOf(value["P"], where + " P");
    particle.mass = value["mass"].as<double>();
    particle.tex = config_parser_detail::texOf(value["tex"]);
    if (value["polarization"] && value["polarization"].IsSequence()) {
      for (const auto& h : value["polarization"])
        particle.polarization.push_back(
            checkedDoubledHelicity(h.as<std::string>(), particle.J, where + " polarization"));
    }
    particleIndex[particle.name] = particles.size();
    particles.push_back(particle);
  }
}

void ConfigParser::parseData(const YAML::Node& node) {
  if (node["order"]) dataOrder = node["order"].as<std::vector<std::string>>();
  for (const char* key : {"data", "phsp", "phsp_truth", "bkg", "bkg_weights"}) {
    if (node[key]) dataFiles[key] = node[key].as<std::vector<std::string>>();
  }
}

void ConfigParser::applyIdenticalGroups(const YAML::Node& identical) {
  int k = 0;
  for (const auto& group : identical) {
    ++k;
    const std::string label = "identical" + std::to_string(k);
    const auto names = group.as<std::vector<std::string>>();
    for (const auto& name : names) {
      const auto found = particleIndex.find(name);
      if (found != particleIndex.end()) particles[found->second].identicalGroup = label;
    }
  }
}

void ConfigParser::checkIdenticalSpins() const {
  for (const auto& [label, members] : getIdenticalGroups()) {
    const Particle* reference = findParticle(members.front());
    if (reference == nullptr) continue;
    for (const auto& name : members) {
      if (findParticle(name)->J != reference->J)
        std::cerr << "Warning: identical group \"" << label << "\" contains particles with different spins"
                  << std::endl;
    }
  }
}

void ConfigParser::parseResonances(const YAML::Node& node) {
  for (const auto& entry : node) {
    ResonanceConfig res;
    res.name = entry.first.as<std::string>();
    const YAML::Node& value = entry.second;
    res.J = config_parser_detail::spinOf(value["J"], "resonance \"" + res.name + "\" J");
    res.P = config_parser_detail::parityOf(value["P"], "resonance \"" + res.name + "\" P");
    res.model = value["model"].as<std::string>();
    res.parameters = value["parameters"].as<std::vector<double>>();
    if (value["channels"]) res.channels = config_parser_detail::listOfLists(value["channels"]);
    res.tex = config_parser_detail::texOf(value["tex"]);
    if (value["free"]) res.freeIndices = value["free"].as<std::vector<int>>();
    if (value["free_range"]) res.freeRanges = config_parser_detail::listOfLists(value["free_range"]);
    resonances[res.name] = res;
  }
}

void ConfigParser::parseConstraints(const YAML::Node& node) {
  constraints.clear();
  if (node["maxL"]) globalMaxL = node["maxL"].as<int>();
  if (node["bf_d"]) bfD = node["bf_d"].as<double>();
  if (node["identical"]) {
    applyIdenticalGroups(node["identical"]);
    checkIdenticalSpins();
  }
  if (!node["trans"]) return;
  for (const auto& entry : node["trans"]) {
    if (!entry.IsMap())
      throw YAML::Exception(entry.Mark(), "each \"trans\" entry must be a map such as {[chain1, chain2]: ratio}");
    for (const auto& kv : entry) {
      ConstraintConfig constraint;
      constraint.type = "trans";
      constraint.names = kv.first.as<std::vector<std::string>>();
      const YAML::Node& value = kv.second;
      if (value.IsSequence()) {
        if (value.size() > 0 && value[0].IsSequence()) {
          for (const auto& element : value) {
            if (element.IsSequence() && element.size() >= 2)
              constraint.values.emplace_back(element[0].as<double>(), element[1].as<double>());
          }
        } else {
          for (const auto& element : value) constraint.values.emplace_back(element.as<double>(), 0.0);
        }
      } else if (value.IsScalar()) {
        constraint.values.emplace_back(value.as<double>(), 0.0);
      }
      constraints.push_back(constraint);
    }
  }
}

void ConfigParser::parsePlotConfig(const YAML::Node& node) {
  using namespace config_parser_detail;
  plotConfigs.clear();
  if (node.IsNull()) return;
  if (!node.IsMap()) {
    std::cerr << "Error: the \"Plot\" section is not a map of \"mass\", \"cosbeta\" and \"dalitz\" lists; no plot "
                 "is drawn"
              << std::endl;
    return;
  }
  for (const char* type : {"mass", "cosbeta", "dalitz"}) {
    const YAML::Node list = node[type];
    if (!list) continue;
    if (!list.IsSequence()) {
      plotConfigs.push_back(brokenPlot(type, "the \"" + std::string(type) + "\" entry is not a list of plots"));
      continue;
    }
    for (const auto& entry : list) plotConfigs.push_back(readPlot(type, entry));
  }
}

std::map<std::string, std::vector<std::string>> ConfigParser::getIdenticalGroups() const {
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& particle : particles) {
    if (!particle.identicalGroup.empty()) groups[particle.identicalGroup].push_back(particle.name);
  }
  return groups;
}

const Particle* ConfigParser::findParticle(const std::string& name) const {
  const auto found = particleIndex.find(name);
  return found == particleIndex.end() ? nullptr : &particles[found->second];
}

}  // namespace ornex
