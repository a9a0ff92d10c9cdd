// Each piece of src/platform/posix includes only the headers of pieces on
// lower rows of the picture in posix.hpp: a call that runs up, or two pieces
// that include each other, is named here with both files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, not an error; for posix.hpp that surfaces
// as the missing-picture fault.
std::string read_whole(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The piece a file belongs to: its name without ".hpp", ".cpp" or ".cpp.in".
std::string piece_of(const std::string& file_name) {
    // The cut is at the first dot, so middle.hpp, middle.cpp and middle.cpp.in all give "middle".
    // A name without a dot is kept whole.
    return file_name.substr(0, file_name.find('.'));
}

// The rows of the picture, top first: piece name to row number. A row's
// names are its first column, up to the first run of two spaces.
std::map<std::string, int> picture_rows(const std::string& picture,
                                        std::vector<std::string>& faults) {
    std::map<std::string, int> rows;
    std::istringstream lines(picture);
    std::string line;
    bool inside = false;
    int row = 0;
    while (std::getline(lines, line)) {
        // The match is on the whole line, so even a trailing space would hide the marker.
        if (line == "// layers:") {
            inside = true;
            continue;
        }
        if (line == "// end of layers") break;
        if (!inside || line.rfind("//   ", 0) != 0) continue;
        // Past the five characters of "//   ", the line "//   middle side  two of a row" leaves
        // "middle side" before the double space, and both names get the same row number. Without a
        // double space the whole line is read as names.
        const std::string rest = line.substr(5);
        std::istringstream names(rest.substr(0, rest.find("  ")));
        for (std::string name; names >> name;) rows[name] = row;
        ++row;
    }
    // With no rows, each file checked later is reported as outside the picture too.
    if (rows.empty())
        faults.push_back("posix.hpp: no picture between \"// layers:\" and \"// end of layers\"");
    return rows;
}

// Every fault of the includes in `dir`, each naming the files it concerns.
std::vector<std::string> layer_faults(const fs::path& dir) {
    std::vector<std::string> faults;
    const std::map<std::string, int> rows = picture_rows(read_whole(dir / "posix.hpp"), faults);
    // Who includes whom, piece by piece, with the file that does it.
    std::map<std::string, std::map<std::string, std::string>> includes;
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        files.push_back(entry.path());
    // Directory order is unspecified; sorting keeps the order of faults, and the file remembered
    // for each include, the same from run to run.
    std::sort(files.begin(), files.end());
    for (const fs::path& path : files) {
        const std::string file = path.filename().string();
        if (file == "posix.hpp") continue;
        const std::string piece = piece_of(file);
        const auto own_row = rows.find(piece);
        // A piece without a row has nothing to compare against, so its includes are not examined.
        if (own_row == rows.end()) {
            faults.push_back(file + ": the piece " + piece + " is not in the picture in posix.hpp");
            continue;
        }
        std::istringstream lines(read_whole(path));
        const std::string marker = "#include \"platform/posix/";
        for (std::string line; std::getline(lines, line);) {
            // Only a line that starts with exactly this text counts; an indented include is passed
            // over.
            if (line.rfind(marker, 0) != 0) continue;
            const std::string header =
                line.substr(marker.size(), line.find('"', marker.size()) - marker.size());
            const std::string other = piece_of(header);
            // A piece's own header would otherwise be reported as an include on its own row.
            if (other == piece) continue;
            // Recorded before the rows are compared, because the search for mutual includes needs
            // upward includes as well. If several files of a piece include the same other piece,
            // the last in sorted order is kept.
            includes[piece][other] = file;
            const auto other_row = rows.find(other);
            // Row numbers grow downwards, so a smaller number means a higher piece: leaf (2)
            // including top (0) is a fault, top including leaf is not.
            if (other_row == rows.end()) {
                faults.push_back(file + " includes " + header +
                                 ", which is not in the picture in posix.hpp");
            } else if (other_row->second < own_row->second) {
                faults.push_back(file + " includes " + header +
                                 ", a piece above it in posix.hpp's picture");
            } else if (other_row->second == own_row->second) {
                faults.push_back(file + " includes " + header +
                                 ", a piece on its own row of posix.hpp's picture");
            }
        }
    }
    for (const auto& [piece, others] : includes) {
        for (const auto& [other, file] : others) {
            const auto back = includes.find(other);
            // Both directions are in the map, so the name order lets each pair through once: leaf
            // and middle are reported from leaf, not again from middle.
            if (piece < other && back != includes.end() && back->second.count(piece))
                faults.push_back(file + " and " + back->second.at(piece) + " include each other");
        }
    }
    return faults;
}

// No faults give an empty string, and each fault ends in a newline; the planted tests compare
// against exactly that.
std::string joined(const std::vector<std::string>& faults) {
    std::string text;
    for (const std::string& fault : faults) text += fault + "\n";
    return text;
}

TEST(Layers, EveryPieceIncludesOnlyPiecesBelowIt) {
    const std::vector<std::string> faults = layer_faults(POSIX_SOURCE_DIR);
    EXPECT_TRUE(faults.empty()) << joined(faults);
}

// A small tree of its own, to see each fault named.
class PlantedTree : public ::testing::Test {
   protected:
    // The process id keeps test processes running at the same time out of each other's tree.
    fs::path dir = fs::temp_directory_path() / ("layers_test." + std::to_string(getpid()));
    void SetUp() override {
        fs::create_directories(dir);
        // This gives top row 0, middle and side row 1, and leaf row 2. A listed piece needs no
        // file, so side can stay absent until a case plants it.
        write("posix.hpp",
              "// layers:\n//   top         calls the rest\n//   middle side  two of a row\n"
              "//   leaf        calls nothing\n// end of layers\n");
        write("top.cpp",
              "#include \"platform/posix/top.hpp\"\n#include \"platform/posix/middle.hpp\"\n");
        write("middle.hpp", "#include \"platform/posix/leaf.hpp\"\n");
        write("leaf.hpp", "#include <cstdint>\n");
    }
    void TearDown() override { fs::remove_all(dir); }
    void write(const std::string& name, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the text is written out
        // before layer_faults reads it.
        std::ofstream(dir / name) << text;
    }
};

TEST_F(PlantedTree, IncludesThatRunDownAreNoFault) { EXPECT_EQ(joined(layer_faults(dir)), ""); }

TEST_F(PlantedTree, EachFaultNamesBothFiles) {
    struct Case {
        const char* file;
        const char* text;
        const char* fault;
    };
    // The headers named here need not exist on disk: they are looked up by name in the picture,
    // never opened.
    const Case cases[] = {
        {"leaf.cpp", "#include \"platform/posix/top.hpp\"\n",
         "leaf.cpp includes top.hpp, a piece above it in posix.hpp's picture\n"},
        {"side.cpp", "#include \"platform/posix/middle.hpp\"\n",
         "side.cpp includes middle.hpp, a piece on its own row of posix.hpp's picture\n"},
        {"leaf.cpp", "#include \"platform/posix/gone.hpp\"\n",
         "leaf.cpp includes gone.hpp, which is not in the picture in posix.hpp\n"},
        {"stray.cpp", "\n", "stray.cpp: the piece stray is not in the picture in posix.hpp\n"},
    };
    for (const Case& c : cases) {
        write(c.file, c.text);
        EXPECT_EQ(joined(layer_faults(dir)), c.fault) << c.file;
        // Each case expects exactly one fault, so its file must be gone before the next is
        // planted.
        fs::remove(dir / c.file);
    }
}

TEST_F(PlantedTree, TwoPiecesThatIncludeEachOtherAreNamedTogether) {
    write("leaf.cpp", "#include \"platform/posix/middle.hpp\"\n");
    const std::string faults = joined(layer_faults(dir));
    // A search rather than equality, since the upward include from leaf to middle is reported as
    // well.
    EXPECT_NE(faults.find("leaf.cpp and middle.hpp include each other"), std::string::npos)
        << faults;
}

}  // namespace
