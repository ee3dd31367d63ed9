// The timeline's entries made of a folder's example files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "entries.hpp"

namespace {

// A scratch folder under the system's temp directory, named with a random number and removed with
// all its contents when the object goes. Removal errors go into an error_code, so the destructor
// does not throw. Copying is deleted so that only one object removes the folder.
class Folder {
public:
    Folder() : path_(std::filesystem::temp_directory_path() / ("timeline-" + std::to_string(std::random_device{}()))) {
        std::filesystem::create_directories(path_);
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    // Creates the file, or overwrites it, with exactly `text`.
    void write(const std::string& name, const std::string& text) const { std::ofstream(path_ / name) << text; }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// The stamp the tests expect at the start of each entry, or just after its opening body tag.
std::string stamp(const std::string& text) {
    return "<div style=\"font: 11px 'DejaVu Sans', sans-serif; color: #8c959f\">" + text + "</div>";
}

// Files are taken in name order, so a.html comes before b.html, and notes.txt is not an entry.
// Entry i is file i mod 2, stamped #(i+1) at 09:00 plus 3·i minutes. For example, entry 20 is
// a.html at 09:00 + 60 min = 10:00, and entry 299 is b.html at 09:00 + 897 min = 23:57.
TEST(TimelineEntries, FilesInNameOrderOverAndOverEachStampedAtTheTopOfItsBody) {
    const Folder folder;
    folder.write("b.html", "<html><body><p>b</p></body></html>");
    folder.write("a.html", "<p>a</p>");  // no body: stamped at the very start
    folder.write("notes.txt", "not an entry");
    const auto entries = timeline::entries(folder.path());
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(timeline::entry_count));
    EXPECT_EQ(entries[0], stamp("#1 &middot; 09:00") + "<p>a</p>");
    EXPECT_EQ(entries[1], "<html><body>" + stamp("#2 &middot; 09:03") + "<p>b</p></body></html>");
    // Three minutes apart, from 09:00 to 23:57.
    EXPECT_EQ(entries[20], stamp("#21 &middot; 10:00") + "<p>a</p>");
    EXPECT_EQ(entries[299], "<html><body>" + stamp("#300 &middot; 23:57") + "<p>b</p></body></html>");
}

// An empty folder, a folder with no .html file and a path that does not exist all give an empty
// list, never an error.
TEST(TimelineEntries, NoneWithoutExampleFiles) {
    const Folder folder;
    EXPECT_TRUE(timeline::entries(folder.path()).empty());
    folder.write("readme.txt", "<p>not an entry</p>");
    EXPECT_TRUE(timeline::entries(folder.path()).empty());
    EXPECT_TRUE(timeline::entries(folder.path() + "/missing").empty());
}

}  // namespace
