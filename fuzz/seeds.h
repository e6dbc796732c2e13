#pragma once

#include <string>

namespace bbFuzz {

// Writes the seed corpus of every target to `root`/<target>/seed_<n>.
void WriteSeeds(const std::string& root);

}  // namespace bbFuzz
