// Reproducible random byte strings for the codec tests.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace ravenpost::test {

inline std::string RandomBytes(std::mt19937& rng, std::size_t length) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::string data(length, '\0');
    for (char& c : data) c = static_cast<char>(byte(rng));
    return data;
}

}  // namespace ravenpost::test
