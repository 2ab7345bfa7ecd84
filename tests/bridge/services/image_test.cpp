// Image decoding and its bad inputs, with fixtures made here by GdkPixbuf's savers or written
// out byte by byte.
#include "bridge/services/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/gobject_ptr.h"
#include "support/files.h"
#include "tests/bridge/services/service_fixture.h"

namespace talvo::bridge::services {
namespace {

// 3 x 2 pixels, each with its own colour and alpha.
const Bytes kRgba = {
    255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 255,
};

// Encodes a pixbuf in memory in the format named by `type`. A failed save is reported but does not
// stop the test: the buffer is then null with size 0, and the result is empty.
Bytes save(GdkPixbuf* pixbuf, const char* type) {
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  // The last null ends the variadic list of save options, which is empty here.
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, &error, nullptr))
      << (error ? error->message : "");
  // The owners are made only after the call has filled the raw pointers; they free the error and
  // the buffer once the bytes are copied out.
  GErrorPtr owned(error);
  GCharPtr held(buffer);
  return Bytes(buffer, buffer + size);
}

// The pixels are copied into a `GBytes`, and the pixbuf holds its own reference to it, so neither
// `rgba` nor the local pointer has to outlive the call. Rows are packed at `width * 4` bytes, so
// `rgba` must hold width x height x 4 bytes.
GObjectPtr<GdkPixbuf> pixbuf_of(const Bytes& rgba, int width, int height) {
  auto bytes = GBytesPtr(g_bytes_new(rgba.data(), rgba.size()));
  return GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB,
                                                                TRUE, 8, width, height, width * 4));
}

// PNG is lossless, so a decoded fixture can be compared with `kRgba` byte for byte.
Bytes png_fixture() { return save(pixbuf_of(kRgba, 3, 2).get(), "png"); }

// A single flat colour keeps JPEG's losses small enough to check with a narrow tolerance. The fill
// value reads as RGBA, 33 66 CC, and its last byte has no effect because the pixbuf has no alpha.
Bytes jpeg_fixture() {
  auto rgb = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4));
  gdk_pixbuf_fill(rgb.get(), 0x3366CCFF);
  return save(rgb.get(), "jpeg");
}

// GIF89a, 2 x 1, a global table of red and blue, pixels 0 and 1 as LZW codes
// clear, 0, 1, end at three bits each.
Bytes gif_fixture(std::uint16_t screen_width = 2, std::uint16_t screen_height = 1) {
  Bytes gif = {'G', 'I', 'F', '8', '9', 'a'};
  // GIF stores sizes low byte first. The 0x80 flag announces a global colour table, and its zero
  // size bits mean two entries, the six bytes added next.
  gif.insert(gif.end(), {static_cast<std::uint8_t>(screen_width & 0xFF),
                         static_cast<std::uint8_t>(screen_width >> 8),
                         static_cast<std::uint8_t>(screen_height & 0xFF),
                         static_cast<std::uint8_t>(screen_height >> 8), 0x80, 0x00, 0x00});
  gif.insert(gif.end(), {0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF});
  // The frame's descriptor starts at byte 19, after 6 + 7 + 6 bytes; `gif_with_frame` and
  // `gif_with_frames` depend on that offset.
  gif.insert(gif.end(), {0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0x00});
  // Codes are packed from the lowest bit: 4 (clear), 0, 1 and 5 (end) at bits 0, 3, 6 and 9 give
  // 0xA44, stored as 0x44, 0x0A. A zero closes the data blocks and 0x3B ends the file.
  gif.insert(gif.end(), {0x02, 0x02, 0x44, 0x0A, 0x00, 0x3B});
  return gif;
}

// The GIF fixture with its one frame claiming another size.
Bytes gif_with_frame(std::uint16_t width, std::uint16_t height) {
  Bytes gif = gif_fixture();
  // The descriptor's marker is at 19, followed by two bytes each for left and top, so width is at
  // 24 and height at 26. The screen stays 2 x 1, which leaves the frame as the only large size.
  gif[24] = static_cast<std::uint8_t>(width & 0xFF);
  gif[25] = static_cast<std::uint8_t>(width >> 8);
  gif[26] = static_cast<std::uint8_t>(height & 0xFF);
  gif[27] = static_cast<std::uint8_t>(height >> 8);
  return gif;
}

// `count` frames of width x height each, on a screen of that size.
Bytes gif_with_frames(int count, std::uint16_t width, std::uint16_t height) {
  Bytes one = gif_with_frame(width, height);
  Bytes gif(one.begin(), one.begin() + 19);  // header, screen and colour table
  // Bytes 6 to 9 are the screen's width and height, in the same byte order as the frame's, so they
  // can be copied as they are.
  gif[6] = one[24];
  gif[7] = one[25];
  gif[8] = one[26];
  gif[9] = one[27];
  // Each copy runs from the descriptor up to, but not including, the 0x3B trailer. A trailer
  // between frames would end the file early, so one is added after the loop.
  for (int i = 0; i < count; ++i) gif.insert(gif.end(), one.begin() + 19, one.end() - 1);
  gif.push_back(0x3B);
  return gif;
}

// The checksum PNG chunks use, worked out bit by bit without a table. It starts from all ones and
// is inverted at the end, so empty input gives 0.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // `0u - (crc & 1u)` is all ones when the low bit is set and zero otherwise, so the polynomial
    // is mixed in only for a set bit.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Writes the highest byte first, as PNG does: 16384 becomes 00 00 40 00. It overwrites four bytes
// that must already exist and never grows the buffer.
void put_be32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// The PNG fixture with the size in its header replaced (and the header's checksum mended), so
// that only the size check can refuse it.
Bytes png_claiming(std::uint32_t width, std::uint32_t height) {
  Bytes png = png_fixture();
  // Signature (8), then the IHDR chunk: length (4), "IHDR" (4), width, height, ...
  put_be32(png, 16, width);
  put_be32(png, 20, height);
  // The checksum covers the chunk's type and its 13 data bytes, 17 from offset 12, and sits right
  // behind them at 29. It must be computed after both sizes are written.
  put_be32(png, 29, crc32(png.data() + 12, 17));
  return png;
}

TEST(DecodeImage, ReadsEachKindToStraightRgba) {
  auto png = decode_image(png_fixture());
  ASSERT_TRUE(png.has_value()) << png.error();
  EXPECT_EQ(png->width, 3u);
  EXPECT_EQ(png->height, 2u);
  // The third pixel has alpha 0 yet keeps its blue of 255; premultiplied output would have lost
  // it.
  EXPECT_EQ(png->rgba, kRgba) << "PNG keeps every pixel and its alpha";

  auto jpeg = decode_image(jpeg_fixture());
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
  EXPECT_EQ(jpeg->width, 4u);
  EXPECT_EQ(jpeg->height, 4u);
  // 4 x 4 x 4 bytes: an alpha byte is added to each pixel although the source has three channels.
  // The loop below starts at 3 and visits just those bytes.
  ASSERT_EQ(jpeg->rgba.size(), 64u);
  for (std::size_t i = 3; i < 64; i += 4) EXPECT_EQ(jpeg->rgba[i], 255) << "opaque without alpha";
  // JPEG is lossy, so red and blue may be off by up to 8.
  EXPECT_NEAR(jpeg->rgba[0], 0x33, 8);
  EXPECT_NEAR(jpeg->rgba[2], 0xCC, 8);

  auto gif = decode_image(gif_fixture());
  ASSERT_TRUE(gif.has_value()) << gif.error();
  EXPECT_EQ(gif->width, 2u);
  EXPECT_EQ(gif->height, 1u);
  EXPECT_EQ(gif->rgba, (Bytes{255, 0, 0, 255, 0, 0, 255, 255}));
}

TEST(DecodeImage, BadInputFailsClearly) {
  Bytes png = png_fixture();
  Bytes truncated_png(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
  Bytes corrupt_png = png;
  // The first 33 bytes are the signature and the IHDR chunk, and 8 more are the next chunk's
  // length and type. Those and the 12-byte IEND chunk stay whole, so the size can still be read
  // and the failure has to come from decoding.
  for (std::size_t i = 41; i < corrupt_png.size() - 12; ++i) corrupt_png[i] ^= 0x5A;
  // Signature and complete IHDR, 8 + 25 bytes: a readable size with no pixels behind it.
  Bytes header_only_png(png.begin(), png.begin() + 33);
  Bytes jpeg = jpeg_fixture();
  Bytes truncated_jpeg(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2));
  Bytes header_only_jpeg(jpeg.begin(), jpeg.begin() + 4);
  Bytes gif = gif_fixture();
  // Cut just after the frame's marker byte, so header, screen and colour table are whole but no
  // frame is.
  Bytes truncated_gif(gif.begin(), gif.begin() + 20);
  // Whether a WebP loader is installed depends on the machine, and the error text with it, so its
  // row checks no more than "cannot ".
  Bytes webp = {'R', 'I', 'F', 'F',  26, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 13,
                0,   0,   0,   0x2F, 0,  0, 0, 0, 0,   0,   0,   0,   0,   0,   0,   0,   0};
  Bytes bmp = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes svg(std::string_view("<svg xmlns=\"http://www.w3.org/2000/svg\"/>").begin(),
            std::string_view("<svg xmlns=\"http://www.w3.org/2000/svg\"/>").end());

  struct Row {
    const char* what;
    Bytes bytes;
    // Only the start is compared, which leaves the decoder library free in how it words the rest.
    std::string error_prefix;
  };
  // The size rows each break one rule. 16385 x 1 is small in bytes but too wide; 16384 x 4097 fits
  // both sides but is one row over 268435456 bytes. A GIF frame of 8192 x 1024 takes 32 MiB, so
  // nine pass singly and fail together at 288 MiB.
  const Row rows[] = {
      {"empty", {}, "image data is empty"},
      {"unknown kind", {1, 2, 3, 4, 5, 6, 7, 8}, "unsupported image format"},
      {"BMP is not read", bmp, "unsupported image format"},
      {"SVG is not read", svg, "unsupported image format"},
      {"truncated PNG", truncated_png, "cannot decode the PNG image: "},
      {"corrupt PNG", corrupt_png, "cannot decode the PNG image: "},
      {"PNG header only", header_only_png, "cannot decode the PNG image: "},
      {"truncated JPEG", truncated_jpeg, "cannot decode the JPEG image: "},
      {"JPEG marker only", header_only_jpeg, "cannot decode the JPEG image: "},
      {"truncated GIF", truncated_gif, "cannot decode the GIF image: "},
      {"WebP without a loader, or broken", webp, "cannot "},
      {"PNG wider than the cap", png_claiming(16385, 1),
       "image size 16385x1 exceeds the limit of 16384x16384 pixels and 268435456 bytes"},
      {"PNG beyond the byte cap", png_claiming(16384, 4097),
       "image size 16384x4097 exceeds the limit of 16384x16384 pixels and 268435456 bytes"},
      {"PNG far beyond the cap", png_claiming(1000000, 1000000),
       "image size 1000000x1000000 exceeds the limit"},
      {"GIF screen beyond the cap", gif_fixture(65535, 65535),
       "image size 65535x65535 exceeds the limit"},
      {"GIF frame beyond the cap", gif_with_frame(20000, 20000),
       "image size 20000x20000 exceeds the limit"},
      {"GIF frames beyond the cap together", gif_with_frames(9, 8192, 1024),
       "the GIF image's frames exceed the limit of 268435456 bytes"},
  };
  for (const auto& row : rows) {
    auto decoded = decode_image(row.bytes);
    // The streamed text is evaluated only when the assertion fails, which is when `decoded` does
    // hold an image to describe.
    ASSERT_FALSE(decoded.has_value())
        << row.what << ": decoded " << decoded->width << "x" << decoded->height;
    EXPECT_TRUE(decoded.error().starts_with(row.error_prefix))
        << row.what << ": " << decoded.error();
  }
}

TEST(RgbaSize, ZeroOverflowAndCap) {
  struct Row {
    std::uint64_t width;
    std::uint64_t height;
    std::expected<std::size_t, std::string> expected;
  };
  // 16384 x 4096 x 4 is exactly the byte cap and is accepted. 4294967295 squared still fits 64
  // bits and overflows only when multiplied by four; 2^62 x 4 would wrap to 0 and look tiny. Both
  // must be reported as overflow, not as over the limit.
  const Row rows[] = {
      {1, 1, 4},
      {16384, 4096, std::size_t{256} << 20},
      {0, 5, std::unexpected("image size 0x5 is empty")},
      {5, 0, std::unexpected("image size 5x0 is empty")},
      {4294967295, 4294967295, std::unexpected("image size 4294967295x4294967295 overflows")},
      {std::uint64_t{1} << 62, 1, std::unexpected("image size 4611686018427387904x1 overflows")},
      {16385, 1,
       std::unexpected(
           "image size 16385x1 exceeds the limit of 16384x16384 pixels and 268435456 bytes")},
      {16384, 16384,
       std::unexpected(
           "image size 16384x16384 exceeds the limit of 16384x16384 pixels and 268435456 bytes")},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(rgba_size(row.width, row.height), row.expected) << row.width << "x" << row.height;
  }
  // One byte short of 2 x 2 x 4; the data has to match the size exactly.
  EXPECT_EQ(image_from_rgba(2, 2, Bytes(15)).error(),
            "RGBA data of 15 bytes does not match the size 2x2 (16 bytes expected)");
  EXPECT_TRUE(image_from_rgba(2, 2, Bytes(16)).has_value());
}

TEST(ReadImageFile, OnlyRegularFilesWithinTheCap) {
  test_support::TempDir dir("talvo-image-files");
  const auto png_path = dir.path() / "a.png";
  const Bytes png = png_fixture();
  test_support::write_file(png_path, std::string(png.begin(), png.end()));
  const auto fifo = dir.path() / "fifo";
  // A plain blocking open of a FIFO for reading waits for a writer, and there is none, so a reader
  // that blocks would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto large = dir.path() / "large.png";
  { std::ofstream out(large); }
  // Extending an empty file sets its length to one byte past the limit without writing 64 MiB of
  // data.
  ASSERT_EQ(::truncate(large.c_str(), static_cast<off_t>(kImageFileLimit) + 1), 0);

  auto read = read_image_file(png_path.string());
  ASSERT_TRUE(read.has_value()) << read.error();
  // The file's bytes come back as stored; decoding is a separate step.
  EXPECT_EQ(*read, png);

  struct Row {
    const char* what;
    std::string path;
    std::string error;
  };
  // Errors name the path that was given. The NUL row passes its length of 8, since a string built
  // from the bare literal would stop at "/tmp/a". `/dev/zero` would never reach an end if it were
  // read.
  const Row rows[] = {
      {"folder", dir.path().string(), dir.path().string() + " is not a regular file"},
      {"FIFO without a writer, without blocking", fifo.string(),
       fifo.string() + " is not a regular file"},
      {"device", "/dev/zero", "/dev/zero is not a regular file"},
      {"missing", (dir.path() / "none.png").string(),
       "cannot open " + (dir.path() / "none.png").string() +
           ": No such file or directory (os error 2)"},
      {"relative", "a.png", "image path is not absolute: a.png"},
      {"NUL inside", std::string("/tmp/a\0b", 8), "image path contains a NUL character"},
      {"beyond the cap", large.string(),
       large.string() + " is larger than the limit of 67108864 bytes"},
  };
  for (const auto& row : rows) {
    auto got = read_image_file(row.path);
    ASSERT_FALSE(got.has_value()) << row.what;
    EXPECT_EQ(got.error(), row.error) << row.what;
  }
}

class ImageServiceTest : public testing::ServiceTest {
 protected:
  // Wraps the arguments as a JSON body. An unserved command is reported and turned into an error
  // answer, so callers can read the result without checking for an empty one.
  InvokeAnswer call(std::string_view command, nlohmann::json args, std::string label = "main") {
    auto given = answer(service_, command, InvokeBody(std::move(args)), std::move(label));
    EXPECT_TRUE(given.has_value()) << command;
    return given.value_or(InvokeAnswer::error("not served"));
  }
  // Works for errors too, as their text is also held as JSON; this is how the "resource not found"
  // texts are read below.
  static nlohmann::json value(const InvokeAnswer& answer) {
    return nlohmann::json::parse(answer.json);
  }

  // The test keeps its own handle on the table to close and count resources behind the service. It
  // is declared before `service_`, which is built from it.
  std::shared_ptr<ResourceTable> table_ = std::make_shared<ResourceTable>();
  ImageService service_{table_};
};

TEST_F(ImageServiceTest, ImagesAreResourcesOfThePage) {
  const InvokeAnswer made = call("new", {{"rgba", kRgba}, {"width", 3}, {"height", 2}});
  ASSERT_EQ(made.kind, InvokeAnswer::Kind::kJson) << made.json;
  const Rid rid = value(made).get<Rid>();

  const InvokeAnswer size = call("size", {{"rid", rid}});
  EXPECT_EQ(value(size), (nlohmann::json{{"width", 3}, {"height", 2}}));
  const InvokeAnswer rgba = call("rgba", {{"rid", rid}});
  // The kind is checked first, because the pixels are read from `bytes` and not from the JSON
  // text.
  EXPECT_EQ(rgba.kind, InvokeAnswer::Kind::kBytes) << "raw bytes, not a JSON array";
  EXPECT_EQ(rgba.bytes, kRgba);

  const Bytes png = png_fixture();
  const InvokeAnswer decoded = call("from_bytes", {{"bytes", png}});
  ASSERT_EQ(decoded.kind, InvokeAnswer::Kind::kJson) << decoded.json;
  EXPECT_EQ(call("rgba", {{"rid", value(decoded)}}).bytes, kRgba);
  // Goes around `call`, which would wrap the bytes in JSON, to send them as the whole body.
  auto raw = answer(service_, "from_bytes", InvokeBody(png));
  ASSERT_TRUE(raw && raw->kind == InvokeAnswer::Kind::kJson) << "a bytes payload is the bytes";

  // A valid id used from another page gets the same text as one that does not exist.
  const InvokeAnswer foreign = call("size", {{"rid", rid}}, "other");
  EXPECT_EQ(value(foreign), "resource not found: " + std::to_string(rid));
  // Closing in the table is enough: the service looks the id up again on each call and keeps no
  // image of its own.
  ASSERT_TRUE(table_->close("main", rid).has_value());
  EXPECT_EQ(value(call("rgba", {{"rid", rid}})), "resource not found: " + std::to_string(rid));
}

// An image the page has no room for is refused from its header, before a pixel is decoded: the
// claimed PNGs carry no pixel data, so decoding them would fail with a decoder's error instead.
TEST(DecodeImage, ThePagesBudgetIsCheckedFromTheHeader) {
  std::vector<std::size_t> asked;
  // Stands in for the page's budget: it notes each size it is asked about and refuses anything
  // over 64 MiB.
  const ImageFits fits = [&](std::size_t bytes) -> std::expected<void, std::string> {
    asked.push_back(bytes);
    if (bytes > (std::size_t{64} << 20)) return std::unexpected(std::string("no room"));
    return {};
  };
  // 8192 x 8192 x 4 is 256 MiB, exactly the general cap, so only the budget can refuse it.
  auto big = decode_image(png_claiming(8192, 8192), fits);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "no room");
  // One question, for the decoded size in bytes and not the length of the PNG.
  EXPECT_EQ(asked, std::vector<std::size_t>{std::size_t{256} << 20});
  auto small = decode_image(png_fixture(), fits);
  ASSERT_TRUE(small) << small.error();
  // 3 x 2 x 4 bytes.
  EXPECT_EQ(asked.back(), 24u);
}

TEST(ImageServiceBudget, AnImageBeyondThePagesRoomIsNeverDecoded) {
  // A table of its own with 1 MiB of room; the claimed 1024 x 1024 image would need 4 MiB. The
  // text expected below is about the page's resources, not a decoder's failure.
  auto table = std::make_shared<ResourceTable>(ResourceLimits{.count = 10, .weight = 1 << 20});
  ImageService service(table);
  auto given = testing::call_service(
      service, "from_bytes", InvokeBody(nlohmann::json{{"bytes", png_claiming(1024, 1024)}}));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->kind, InvokeAnswer::Kind::kError);
  EXPECT_EQ(nlohmann::json::parse(given->json),
            "the resources of this page would hold more than 1048576 bytes: close some first");
}

TEST_F(ImageServiceTest, BadArgumentsFail) {
  using nlohmann::json;
  // The size is judged before the data's length: 65536 x 65536 with no data reports the limit, not
  // a mismatch. That size is 2^34 bytes, which does not overflow, unlike the row above it. 256 is
  // the first integer too large for a byte.
  const Failure rows[] = {
      {"new", {{"rgba", json::array()}, {"width", 0}, {"height", 0}}, "image size 0x0 is empty"},
      {"new",
       {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}},
       "RGBA data of 3 bytes does not match the size 1x1 (4 bytes expected)"},
      {"new",
       {{"rgba", json::array()}, {"width", 4294967295u}, {"height", 4294967295u}},
       "image size 4294967295x4294967295 overflows"},
      {"new",
       {{"rgba", json::array()}, {"width", 65536}, {"height", 65536}},
       "image size 65536x65536 exceeds the limit of 16384x16384 pixels and 268435456 bytes"},
      {"new",
       {{"rgba", {1, 2, 3, 256}}, {"width", 1}, {"height", 1}},
       "invalid args `rgba` for command `new`: invalid value: integer `256`, expected u8"},
      {"new",
       {{"rgba", "AAAA"}, {"width", 1}, {"height", 1}},
       "invalid args `rgba` for command `new`: invalid type: string \"AAAA\", expected a "
       "sequence"},
      {"new",
       {{"rgba", {1, 2, 3, 4}}, {"height", 1}},
       "invalid args `width` for command `new`: command new missing required key width"},
      {"from_bytes",
       {{"bytes", {0, 1, 2}}},
       "unsupported image format: expected PNG, JPEG, GIF or WebP"},
      {"from_path", {{"path", "relative.png"}}, "image path is not absolute: relative.png"},
      {"size", {{"rid", 0}}, "resource not found: 0"},
  };
  expect_failures(service_, rows);
  // Checked on the table itself, after every row has run.
  EXPECT_EQ(table_->count("main"), 0u) << "nothing kept from a failed call";
}

}  // namespace
}  // namespace talvo::bridge::services
