// ROOT's I/O libraries, as linked into the engine: a tree of four-vector branches and a histogram survive a
// write and a read-back.
#include <gtest/gtest.h>

#include "analysis/RootHeaders.h"

#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

std::string tempPath(const char* stem) {
  return std::string("/tmp/") + stem + "_" + std::to_string(getpid()) + ".root";
}

TEST(RootIo, TreeOfLorentzVectorsAndHistogramRoundTrip) {
  const std::string path = tempPath("ornex_root_io");
  const int nEvents = 100;
  {
    TFile out(path.c_str(), "RECREATE");
    ASSERT_FALSE(out.IsZombie());
    TTree tree("events", "four-momenta");
    TLorentzVector k, pi;
    TLorentzVector* kp = &k;
    TLorentzVector* pip = &pi;
    tree.Branch("K", &kp);
    tree.Branch("pi", &pip);
    TH1F hist("mass", "m(K pi)", 10, 0.0, 2.0);
    for (int e = 0; e < nEvents; ++e) {
      k.SetXYZM(0.1 * e, -0.2, 0.3, 0.493677);
      pi.SetXYZM(-0.05 * e, 0.2, 0.1, 0.13957);
      tree.Fill();
      hist.Fill((k + pi).M());
    }
    tree.Write();
    hist.Write();
  }

  // The branches read into objects the test owns (a null address would make ROOT allocate objects that the caller
  // must delete); declared before the file, so that they outlive the tree that points to them.
  TLorentzVector kRead, piRead;
  TLorentzVector* k = &kRead;
  TLorentzVector* pi = &piRead;
  TFile in(path.c_str(), "READ");
  ASSERT_FALSE(in.IsZombie());
  auto* tree = in.Get<TTree>("events");
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(tree->GetEntries(), nEvents);
  tree->SetBranchAddress("K", &k);
  tree->SetBranchAddress("pi", &pi);
  tree->GetEntry(7);
  EXPECT_DOUBLE_EQ(k->Px(), 0.7);
  EXPECT_NEAR(k->M(), 0.493677, 1e-12);
  EXPECT_DOUBLE_EQ(pi->Pz(), 0.1);
  auto* hist = in.Get<TH1F>("mass");
  ASSERT_NE(hist, nullptr);
  EXPECT_EQ(hist->GetEntries(), nEvents);
  EXPECT_EQ(hist->GetNbinsX(), 10);
  in.Close();
  std::remove(path.c_str());
}

}  // namespace
