#pragma once
// The ROOT classes the engine reads and writes: event and weight trees, histograms, matrices, strings.
#include <TFile.h>
#include <TH1F.h>
#include <TH2F.h>
#include <TLorentzVector.h>
#include <TMatrixT.h>
#include <TObjString.h>
#include <TTree.h>
