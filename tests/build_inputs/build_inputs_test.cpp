// The build's answers to bad inputs, through `make image` itself: a refusal
// names the file and the limit, exits non-zero and leaves no image in the
// output folder, not even the good one built there just before.
#include "loader_image.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using loader_test::Bytes;

constexpr std::size_t header_size = 13;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// A folder of its own under the build folder, empty.
std::string fresh_dir(const std::string& name) {
    const std::string dir = loader_test::build_dir() + "/cases/build-inputs/" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// `make image` into `dir`, the objects shared with the build folder;
// `input` is "KERNEL=path", "STREAM=path" or "" for the default kernel.
loader_test::Command make_image(const std::string& dir, const std::string& input) {
    return loader_test::run_command("env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s --no-print-directory -C " +
                                    quoted(loader_test::source_dir()) + " O=" + quoted(loader_test::build_dir()) +
                                    " IMAGE_DIR=" + quoted(dir) + " " + input + " image");
}

// What is left of an image in `dir`: its files and any temporary of them.
std::vector<std::string> image_leftovers(const std::string& dir) {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("loader.", 0) == 0 || name.find("payload.lzma") != std::string::npos)
            left.push_back(name);
    }
    return left;
}

// The first of `bytes` up to `size`, and zeros (sparse) beyond them: a
// refusal needs the size alone.
void write_input(const std::string& path, const Bytes& bytes, std::size_t size) {
    loader_test::write_file(path, Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(
                                                                           std::min(size, bytes.size()))));
    fs::resize_file(path, size);
    // Newer than anything the build made before, whatever the clock's grain.
    fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(2));
}

struct BadInput {
    const char* name;
    const char* variable;             // KERNEL or STREAM
    std::optional<std::size_t> size;  // none: the file does not exist
    // The good image came from this same file, which then turned bad;
    // otherwise from the default kernel.
    bool same_file_was_good;
    std::vector<std::string> message;  // each must follow "PATH: " in the output
    // The bad file carries an older date than the good image, as `cp -p`,
    // `tar x` or `rsync -t` leave it.
    bool dated_back = false;
};

TEST(BuildInputs, ABadKernelOrStreamIsRefusedAndLeavesNoImage) {
    const std::string room = std::to_string(loader_test::kernel_room);
    const std::string too_large = std::to_string(loader_test::kernel_room + 1);
    const std::string header = std::to_string(header_size) + "-byte";
    const BadInput cases[] = {
        {"kernel-missing", "KERNEL", std::nullopt, false, {"cannot read kernel: No such file"}},
        {"kernel-empty", "KERNEL", 0, false, {"kernel is empty", room + " bytes"}},
        {"kernel-too-large", "KERNEL", loader_test::kernel_room + 1, false,
         {"kernel is " + too_large + " bytes", "larger than the " + room + " bytes"}},
        {"kernel-removed", "KERNEL", std::nullopt, true, {"cannot read kernel: No such file"}},
        {"kernel-emptied", "KERNEL", 0, true, {"kernel is empty", room + " bytes"}},
        {"stream-missing", "STREAM", std::nullopt, false, {"stream is missing"}},
        {"stream-0", "STREAM", 0, false, {"stream is 0 bytes", header}},
        {"stream-1", "STREAM", 1, false, {"stream is 1 bytes", header}},
        {"stream-12", "STREAM", 12, false, {"stream is 12 bytes", header}},
        {"stream-cut-to-12", "STREAM", 12, true, {"stream is 12 bytes", header}},
        {"stream-cut-to-12-dated-back", "STREAM", 12, true, {"stream is 12 bytes", header}, true},
        {"kernel-emptied-dated-back", "KERNEL", 0, true, {"kernel is empty", room + " bytes"}, true},
    };
    const Bytes good_stream = loader_test::default_image().payload();
    const Bytes good_kernel = loader_test::kernel_like(4096, 3);
    for (const BadInput& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string dir = fresh_dir(k.name);
        const std::string path = dir + "/input/" + k.name;
        fs::create_directories(dir + "/input");
        const bool stream = std::string(k.variable) == "STREAM";
        const std::string input = std::string(k.variable) + "=" + quoted(path);

        const Bytes& good_input = stream ? good_stream : good_kernel;
        if (k.same_file_was_good)
            write_input(path, good_input, good_input.size());
        const loader_test::Command good = make_image(dir, k.same_file_was_good ? input : "");
        ASSERT_EQ(good.status, 0) << good.output;
        ASSERT_EQ(image_leftovers(dir).size(), 4u) << "the good image is not all there";

        fs::remove(path);
        if (k.size)
            write_input(path, good_input, *k.size);
        if (k.size && k.dated_back)
            fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
        const loader_test::Command bad = make_image(dir, input);
        EXPECT_NE(bad.status, 0) << bad.output;
        const std::size_t named = bad.output.find(path + ": ");
        ASSERT_NE(named, std::string::npos) << "the refusal does not name the file:\n" << bad.output;
        for (const std::string& part : k.message)
            EXPECT_NE(bad.output.find(part, named), std::string::npos) << "no \"" << part << "\" in:\n" << bad.output;
        EXPECT_EQ(image_leftovers(dir), std::vector<std::string>{}) << bad.output;
    }
}

TEST(BuildInputs, AStreamOfJustTheHeaderIsBuiltAndEndsInTheDataError) {
    const loader_test::Image& image = loader_test::default_image();
    const Bytes payload = image.payload();
    const loader_test::Image header_only =
        loader_test::image_with_stream("build-inputs/stream-13", Bytes(payload.begin(), payload.begin() + header_size));
    ASSERT_EQ(header_only.payload_end() - header_only.payload_start(), header_size);

    board::Board b(loader_test::boot_config(header_only));
    const board::Result result = b.run();
    const std::string halted = loader_test::text_at(image, "halted_text");
    const std::string expected =
        loader_test::on_wire(loader_test::text_at(image, "banner_text") + loader_test::text_at(image, "notice_text") +
                             loader_test::text_at(image, "decompressing_text") +
                             loader_test::text_at(image, "failed_text") +
                             loader_test::text_at(image, "data_error_text") + halted);
    EXPECT_EQ(result.end, board::End::HaltLoop) << board::to_string(result.end) << " " << result.fault;
    EXPECT_EQ(result.wire, expected);
}

}  // namespace
