// Checksums of the engine's output on fixed generated inputs. Any change that alters one bit
// of any output fails here; update a checksum only for a deliberate change of the result.
#include <gtest/gtest.h>

#include "sha256.h"
#include "test_support.h"

namespace sorvane {
namespace {

// One blend size with the hex digest that its output bytes must have.
struct golden_case {
  int32_t w, h, c;
  const char* sha256;
};

// The sizes run from a single pixel to 700 x 500 and cover one to four channels. A digest belongs
// to its exact size and to the seeds used below, so changing either needs a new digest.
const golden_case golden_cases[] = {
    {1, 1, 1, "7941cb07924fdc7b710e11d98d82850e89566e1c3cb980517ffe4b430f86dfd5"},
    {2, 2, 4, "0b2156668a66303cdd64d5f7661ab529ee371b4362feb245ccd27d45cd9d1879"},
    {13, 7, 2, "31bb45079493f04453625eb5527fa222537a6b95cc678d39ae8090a139321db5"},
    {64, 64, 3, "34014963dd96c0df458b6f6cc1fbd57f2d81dd89cf6c9cc474d44057cb0bd217"},
    {129, 65, 4, "77b8e03c2da4c97058337f4a575bab3fc3c63f3ae1035c3f931211d311bef0b3"},
    {300, 200, 1, "96335fde329bc3921b6316f37889c25bb4bb03be4b90e5957478fad32816c944"},
    {700, 500, 3, "7c56d7895b2eeba50963d91aa68bcdeaa3f848dd16c7627f77ea6561b5643dcc"},
};

TEST(Golden, OutputChecksumsOfFixedInputs) {
  for (const auto& g : golden_cases) {
    // The cast comes first so that the whole product is computed in size_t.
    const std::size_t n = static_cast<std::size_t>(g.w) * g.h * g.c;
    // Seeds depend on the size and differ between the two inputs: 300 x 200 uses 311 for a and 229
    // for b.
    const auto a = testing::noise_bytes(n, 11 + g.w), b = testing::noise_bytes(n, 29 + g.h);
    const auto m = testing::edge_mask(g.w, g.h, g.c);
    std::vector<uint8_t> out(n), literal(n);
    pyramid_blend(g.w, g.h, g.c, 0, a.data(), b.data(), m.data(), out.data(), nullptr);
    // Both implementations must match the same digest, which also ties them to each other.
    pyramid_blend_literal(g.w, g.h, g.c, a.data(), b.data(), m.data(), literal.data(), nullptr);
    EXPECT_EQ(testing::sha256_hex(out), g.sha256) << g.w << "x" << g.h << "x" << g.c;
    EXPECT_EQ(testing::sha256_hex(literal), g.sha256) << "literal " << g.w << "x" << g.h;
  }
}

// Tests the hash helper alone on well-known vectors, so that a failure here separates a broken
// helper from changed blend output.
TEST(Golden, Sha256OfKnownMessages) {
  EXPECT_EQ(testing::sha256_hex({}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(testing::sha256_hex({'a', 'b', 'c'}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace sorvane
