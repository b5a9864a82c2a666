// Parse-or-fail agreement with `bash -n` over shell scripts found on this machine (both accept
// or both reject). Scripts that use coproc would be refused on purpose; none is in the sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "platform/bashsyn/parse.h"
#include "tests/support/bashrun.h"

namespace bashsyn {
namespace {

namespace fs = std::filesystem;

bool looksLikeShellScript(const fs::path& p) {
  auto ext = p.extension().string();
  // Completion scripts are bash without a first line saying so.
  std::string full = p.string();
  if (full.find("/bash-completion/") != std::string::npos || full.find("/bash_completion.d/") != std::string::npos) {
    return true;
  }
  std::ifstream f(p, std::ios::binary);
  std::string first;
  std::getline(f, first);
  if (first.rfind("#!", 0) == 0) {
    return first.find("/bash") != std::string::npos || first.find("/sh") != std::string::npos ||
           first.find("env bash") != std::string::npos || first.find("env sh") != std::string::npos;
  }
  return ext == ".sh" || ext == ".bash";
}

// A bounded, deterministic sample of the shell scripts on this machine.
std::vector<std::string> sampleScripts(size_t limit) {
  std::vector<std::string> found;
  for (const char* root : {"/usr/bin", "/usr/sbin", "/etc", "/usr/share", "/usr/lib"}) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
      auto size = it->file_size(e2);
      if (e2 || size == 0 || size > 256 * 1024) continue;
      if (looksLikeShellScript(it->path())) found.push_back(it->path().string());
    }
  }
  std::sort(found.begin(), found.end());
  // Spread the sample over the whole sorted list rather than taking one folder's scripts.
  std::vector<std::string> out;
  size_t step = found.size() > limit ? found.size() / limit + 1 : 1;
  for (size_t i = 0; i < found.size(); i += step) out.push_back(found[i]);
  return out;
}

TEST(Corpus, AgreesWithBashN) {
  auto scripts = sampleScripts(800);
  ASSERT_GT(scripts.size(), 20u) << "too few shell scripts found on this machine";
  size_t agreed = 0, bashRejects = 0;
  std::vector<std::string> mismatches;
  for (const auto& path : scripts) {
    std::string src = testsupport::ReadFile(path);
    auto bash = testsupport::Run({"/bin/bash", "-n", path});
    auto ours = Parse(src, path);
    bool accepts = testsupport::BashAccepts(bash);
    if (!accepts) bashRejects++;
    if (ours.ok() == accepts) {
      agreed++;
    } else {
      mismatches.push_back(path + ": bash -n status " + std::to_string(bash.status) + ", ours: " +
                           (ours.ok() ? "parsed" : ours.error().message()));
    }
  }
  for (const auto& m : mismatches) ADD_FAILURE() << m;
  std::printf("scripts=%zu agreed=%zu bash-rejects=%zu mismatches=%zu\n", scripts.size(), agreed,
              bashRejects, mismatches.size());
}

}  // namespace
}  // namespace bashsyn
