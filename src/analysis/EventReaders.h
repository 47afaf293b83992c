#pragma once
// Event and weight input: four-momenta of one sample from a text file or a ROOT tree, per-event weights from a
// constant, a text file or a ROOT branch, the cut of the samples into one momenta map per GPU, and the flat
// per-GPU four-vector arrays that the histograms read.
//
// fileinfo is the list of strings under one key of the configuration's data section:
//   [0] file type: "dat", "ROOT" or "root" (for weights: the constant weight when it is the only entry)
//   [1] file name
//   [2] tree name (ROOT)
//   [3] .. [3+N-1] branch names, one per particle of the data order (ROOT events; all N or none),
//   [3] the double weight branch (ROOT weights).

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "DeviceBuffer.h"
#include "amplitudes/AmpCasDecay.h"
#include "physics/PhysicsRecords.h"

namespace ornex {

/// Reads one sample of four-momenta into a map with one entry per name of `particleNames` (also for names that
/// receive no data) and adds the mother, the one configured name missing from `order` (the data order of the N
/// final-state particles), as the component-wise double sum of the N final-state four-momenta of each event; when
/// every name is in `order` the sums are stored under the empty name.
///
/// Text ("dat"): one four-momentum per line, E px py pz (GeV) separated by white space, anything after the fourth
/// number ignored; a number too small for a double reads as 0 or its subnormal, as strtod gives it. Empty lines are
/// passed over (a trailing '\r' is stripped first, a UTF-8 byte-order mark at the start of the file too); every
/// other line takes the slot of one particle, so event k occupies the N non-empty lines from N k on, in data order.
/// An event with a line that does not start with four finite numbers is dropped whole: the first kShownBadLines
/// such events of a reading get one "Warning: Invalid line format in file F line L, event k dropped: <line>" each
/// (the line cut to 80 bytes, bytes other than printable ASCII as \xHH), and one closing "Warning: Dropped n
/// events ..." line counts them all. An incomplete last event is dropped with one "Warning: " line naming the file
/// and the number of lines dropped, so that every vector holds the number of complete events. A name that exists
/// but is not a regular file (a directory, a FIFO) is reported ("Error: File ...") and not opened.
/// ROOT ("ROOT", "root"): tree fileinfo[2] with one TLorentzVector branch per final-state particle, named by
/// fileinfo[3+k] when all N names are given, else after the particle; entry k is event k. A missing or mistyped
/// branch is reported ("Error: ", naming the branch and the file) and gives an empty sample.
///
/// Events skipEvents, skipEvents+1, ... are read, at most maxEvents of them when maxEvents >= 1 (less than 1: no
/// limit); a text file's dropped events are not counted, and those among the skipped ones are not reported (the
/// reading that delivers that part of the file reports them). Problems are printed on standard error as one "Error: " or "Warning: " line and the function returns
/// what it has; it never throws.
MomentaMap readMomentaFromDat(const std::vector<std::string>& fileinfo, const std::vector<std::string>& order,
                              const std::vector<std::string>& particleNames, int maxEvents, int skipEvents);

/// Reads the per-event weights of one sample and uploads them in slices: GPU j gets a buffer of gpuCounts[j]
/// doubles, the weights [offset_j, offset_j + gpuCounts[j]) with offset_j the sum of the earlier counts (the cut
/// of mergeMaps); a GPU without events gets an empty (null) buffer.
///
/// A single entry is a constant weight: its whole text (white space around it aside) must be one finite number, else
/// std::invalid_argument shows it. "dat" is text of white-space separated numbers, read to the end or to the first
/// token that is not wholly a finite number;
/// "ROOT"/"root" reads every entry of the double branch fileinfo[3] of tree fileinfo[2]. When every count is 0
/// nothing is read and the result is one empty buffer per GPU.
///
/// Throws std::runtime_error naming the file when the weights cannot be read (list too short, not a regular file,
/// file not opened, ROOT file missing or a zombie, tree or branch missing or not a double branch, unknown type), for
/// a branch value that is not finite, when their number
/// differs from the sum of the counts (the message gives both), for a negative count, or when the upload to a GPU
/// fails (naming the GPU); nothing stays allocated then. The caller's current device is kept.
std::vector<DeviceBuffer<double>> readWeightsFromFile(const std::vector<std::string>& fileinfo,
                                                      const std::vector<int>& gpuCounts);

/// Cuts the samples (in sample order: phase space, data, background) into one momenta map per GPU:
/// gpuCounts[g][s] events of sample s go to GPU g, the GPUs taking consecutive slices of each sample in GPU
/// order, so every vector of GPU g's map holds its phase-space, then data, then background events. A sample
/// without events on g adds nothing; no samples give an empty result. Throws std::runtime_error when a row of
/// gpuCounts has fewer entries than there are samples, or when the counts ask a sample for more events than one of
/// its particles has.
std::vector<MomentaMap> mergeMaps(const std::vector<MomentaMap>& samples,
                                  const std::vector<std::vector<int>>& gpuCounts);
/// The same cut, taking the samples: each particle's vectors are freed in every sample as soon as the devices have
/// their parts of them, so that the cut needs little more memory than the samples. The samples are empty on return;
/// a refusal comes before anything is freed and leaves them as they were.
std::vector<MomentaMap> mergeMaps(std::vector<MomentaMap>&& samples, const std::vector<std::vector<int>>& gpuCounts);

/// Uploads each GPU's map as one flat event-major array of nEvents x nParticles four-vectors, element
/// [e * nParticles + index.at(name)], with nEvents = eventCount(map) and nParticles = index.size(); particles of
/// `index` absent from the map stay zero four-vectors, names of the map outside `index` are ignored. A GPU whose
/// map is empty (or holds no event) gets an empty (null) buffer. Throws std::runtime_error when an index lies
/// outside [0, nParticles), a particle has another number of four-vectors than nEvents, or an upload fails
/// (naming the GPU); nothing stays allocated then. The caller's current device is kept.
std::vector<DeviceBuffer<LorentzVector>> convertToLorentzVectors(const std::vector<MomentaMap>& perGpu,
                                                                 const std::map<std::string, int>& index);

}  // namespace ornex
