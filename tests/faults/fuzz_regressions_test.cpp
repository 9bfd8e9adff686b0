// Replays the inputs kept in tests/fuzz/regressions/<harness>/ through the
// fuzz harnesses: every input that once broke a rule (or crashed) must now
// be handled soundly. Inputs are stored as hex text (xxd -p); lines starting
// with '#' say where the input came from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/harnesses.h"

namespace rvx::fuzz {
namespace {

std::vector<std::uint8_t> decode_hex_dump(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::uint8_t> bytes;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '#') continue;
    std::string digits;
    for (const char c : line)
      if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
      bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::vector<std::string> regression_inputs(const std::string& harness) {
  const std::filesystem::path folder = std::filesystem::path(RVX_SOURCE_DIR) / "tests/fuzz/regressions" / harness;
  std::vector<std::string> paths;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.path().extension() == ".hex") paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  return paths;
}

using Harness = std::string (*)(const std::uint8_t*, std::size_t);

void replay_all(const std::string& name, Harness harness) {
  for (const std::string& path : regression_inputs(name)) {
    SCOPED_TRACE(path);
    const std::vector<std::uint8_t> input = decode_hex_dump(path);
    EXPECT_EQ(harness(input.data(), input.size()), "");
  }
}

TEST(FuzzRegressions, Detect) { replay_all("detect", check_detect); }
TEST(FuzzRegressions, Partitions) { replay_all("partitions", check_partitions); }
TEST(FuzzRegressions, Mount) { replay_all("mount", check_mount); }
TEST(FuzzRegressions, Sidecar) { replay_all("sidecar", check_sidecar); }
TEST(FuzzRegressions, Text) { replay_all("text", check_text); }
TEST(FuzzRegressions, VmdkDescriptor) { replay_all("vmdk_descriptor", check_vmdk_descriptor); }
TEST(FuzzRegressions, Lvm2Metadata) { replay_all("lvm2_metadata", check_lvm2_metadata); }
TEST(FuzzRegressions, Lzhuf) { replay_all("lzhuf", check_lzhuf); }
TEST(FuzzRegressions, Xml) { replay_all("xml", check_xml); }
TEST(FuzzRegressions, Qcow) { replay_all("qcow", check_qcow); }

}  // namespace
}  // namespace rvx::fuzz
