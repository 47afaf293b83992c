#include "config/ConfigParser.h"

#include <iostream>
#include <stdexcept>

#include "Backend.h"

namespace ornex {

namespace config_parser_detail {

/// Spin text of `node` as 2J+1; a malformed fraction names where it was found.
int spinOf(const YAML::Node& node, const std::string& where) {
  const std::string text = node.as<std::string>();
  try {
    return spinMultiplicity(text);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(where + ": " + e.what());
  } catch (const std::out_of_range& e) {
    throw std::out_of_range(where + ": " + e.what());
  }
}

int helicityOf(const YAML::Node& node, const std::string& where) {
  const std::string text = node.as<std::string>();
  try {
    return doubledHelicity(text);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(where + ": " + e.what());
  } catch (const std::out_of_range& e) {
    throw std::out_of_range(where + ": " + e.what());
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

}  // namespace config_parser_detail

ConfigParser::ConfigParser() = default;

ConfigParser::ConfigParser(const std::string& path) {
  try {
    const YAML::Node root = YAML::LoadFile(path);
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
    particle.J = config_parser_detail::spinOf(value["J"], where + " J");
    particle.P = value["P"].as<int>();
    particle.mass = value["mass"].as<double>();
    particle.tex = config_parser_detail::texOf(value["tex"]);
    if (value["polarization"] && value["polarization"].IsSequence()) {
      for (const auto& h : value["polarization"])
        particle.polarization.push_back(config_parser_detail::helicityOf(h, where + " polarization"));
    }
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
    for (auto& particle : particles) {
      for (const auto& name : names) {
        if (particle.name == name) particle.identicalGroup = label;
      }
    }
  }
}

void ConfigParser::checkIdenticalSpins() const {
  for (const auto& [label, members] : getIdenticalGroups()) {
    const Particle* reference = findParticle(members.front());
    if (reference == nullptr) continue;
    for (const auto& name : members) {
      for (const auto& particle : particles) {
        if (particle.name == name && particle.J != reference->J) {
          std::cerr << "Warning: identical group \"" << label << "\" contains particles with different spins"
                    << std::endl;
        }
      }
    }
  }
}

void ConfigParser::parseResonances(const YAML::Node& node) {
  for (const auto& entry : node) {
    ResonanceConfig res;
    res.name = entry.first.as<std::string>();
    const YAML::Node& value = entry.second;
    res.J = config_parser_detail::spinOf(value["J"], "resonance \"" + res.name + "\" J");
    res.P = value["P"].as<int>();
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
  plotConfigs.clear();
  auto groupsOf = [](const YAML::Node& input) {
    std::vector<std::vector<std::string>> groups;
    for (const auto& element : input) groups.push_back(element.as<std::vector<std::string>>());
    return groups;
  };
  if (node["mass"]) {
    for (const auto& entry : node["mass"]) {
      PlotConfig plot;
      plot.type = "mass";
      const YAML::Node& input = entry["input"];
      if (input && input.IsSequence()) {
        bool nested = false;
        for (const auto& element : input) nested = nested || element.IsSequence();
        if (nested) plot.inputs = groupsOf(input);
        else plot.inputs.push_back(input.as<std::vector<std::string>>());
      }
      plot.bins = {entry["bins"].as<int>()};
      plot.ranges = {entry["range"].as<std::vector<double>>()};
      plot.display = entry["display"].as<std::vector<std::string>>();
      plotConfigs.push_back(plot);
    }
  }
  if (node["cosbeta"]) {
    for (const auto& entry : node["cosbeta"]) {
      PlotConfig plot;
      plot.type = "cosbeta";
      if (entry["input"]) plot.inputs = groupsOf(entry["input"]);
      plot.bins = {entry["bins"].as<int>()};
      plot.ranges = {entry["range"].as<std::vector<double>>()};
      plot.display = entry["display"].as<std::vector<std::string>>();
      plotConfigs.push_back(plot);
    }
  }
  if (node["dalitz"]) {
    for (const auto& entry : node["dalitz"]) {
      PlotConfig plot;
      plot.type = "dalitz";
      if (entry["input"]) plot.inputs = groupsOf(entry["input"]);
      plot.bins = entry["bins"].as<std::vector<int>>();
      plot.ranges = config_parser_detail::listOfLists(entry["range"]);
      plot.display = entry["display"].as<std::vector<std::string>>();
      plotConfigs.push_back(plot);
    }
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
  for (const auto& particle : particles) {
    if (particle.name == name) return &particle;
  }
  return nullptr;
}

}  // namespace ornex
