// Drives a fuzz target without libFuzzer: every file of the seed folders given as
// arguments, then a fixed number of pseudo-random mutations of them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

int main(int argc, char** argv)
{
    std::vector<std::string> Seeds;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path Path(argv[i]);
        std::vector<std::filesystem::path> Files;
        if (std::filesystem::is_directory(Path)) {
            for (const auto& Entry : std::filesystem::recursive_directory_iterator(Path))
                if (Entry.is_regular_file())
                    Files.push_back(Entry.path());
        } else {
            Files.push_back(Path);
        }
        for (const auto& File : Files) {
            // Binary mode keeps the bytes as they are; a file that cannot be opened gives an empty
            // seed.
            std::ifstream In(File, std::ios::binary);
            Seeds.emplace_back(std::istreambuf_iterator<char>(In),
                               std::istreambuf_iterator<char>());
        }
    }
    // One empty seed keeps the modulo by Seeds.size() below from dividing by zero, and still lets
    // the mutations grow inputs from nothing.
    if (Seeds.empty())
        Seeds.emplace_back();
    // The seeds run unchanged first, so a crash here comes from a seed itself and not from a
    // mutation.
    for (const auto& Seed : Seeds)
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(Seed.data()), Seed.size());

    // The fixed start value makes the same build repeat the same inputs, as long as the seeds are
    // loaded in the same order.
    std::mt19937 Random(20261216);
    for (int Round = 0; Round < 20000; ++Round) {
        std::string Input = Seeds[Random() % Seeds.size()];
        int Edits = 1 + static_cast<int>(Random() % 8);
        for (int e = 0; e < Edits; ++e) {
            switch (Random() % 4) {
            case 0: // flip a byte
                if (!Input.empty())
                    Input[Random() % Input.size()] = static_cast<char>(Random());
                break;
            case 1: // cut
                // The new length is below the old one, so a cut removes at least one byte, and a
                // single byte becomes an empty input.
                Input.resize(Input.empty() ? 0 : Random() % Input.size());
                break;
            case 2: // insert a byte
                Input.insert(Input.begin()
                                 + static_cast<long>(Input.empty() ? 0 : Random() % Input.size()),
                             static_cast<char>(Random()));
                break;
            default: // duplicate a stretch
                if (!Input.empty()) {
                    size_t From = Random() % Input.size();
                    // The stretch of 0 to 63 bytes goes to the end, and substr stops at the end of
                    // the input: with 100 bytes, From 90 and length 40, it adds 10.
                    Input += Input.substr(From, Random() % 64);
                }
            }
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(Input.data()), Input.size());
    }
    std::cout << Seeds.size() << " seeds and 20000 mutations replayed\n";
    return 0;
}
