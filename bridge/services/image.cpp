/*
 * Turns raw RGBA buffers, encoded images and image files into size-checked RGBA images, and
 * answers a page's commands on the ones it keeps. The three making commands end in `keep`, which
 * puts the image into the shared resource table under the calling page's label and answers with
 * its id. `rgba` and `size` find it again by that id and label. Sizes go through `rgba_size`
 * before pixel memory is set aside for them; encoded data also passes `sniff`, and a GIF passes a
 * walk over its blocks, before the GdkPixbuf loader sees it.
 */
#include "bridge/services/image.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bridge/request.h"
#include "bridge/services/args.h"
#include "platform/gobject_ptr.h"
#include "platform/os_error.h"
#include "platform/signals.h"

namespace talvo::bridge::services {

namespace {

std::string size_text(std::uint64_t width, std::uint64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// The kinds read, by their first bytes, with the GdkPixbuf loader that reads each.
struct ImageKind {
  // Passed to GdkPixbuf as the loader's type name; decode_image also compares it with "gif" to
  // pick out the kind that needs check_gif_sizes.
  const char* loader;
  const char* name;
};

// The signatures are string literals taken as string_view, which ends at the first NUL: a
// signature with a zero byte in it would be cut short here.
std::optional<ImageKind> sniff(std::span<const std::uint8_t> bytes) {
  // The length is compared first, so short data is simply no match: "WEBP" at offset 8 needs at
  // least 12 bytes.
  auto starts = [&](std::size_t at, std::string_view magic) {
    return bytes.size() >= at + magic.size() &&
           std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
  };
  if (starts(0, "\x89PNG\r\n\x1a\n")) return ImageKind{"png", "PNG"};
  if (starts(0, "\xFF\xD8\xFF")) return ImageKind{"jpeg", "JPEG"};
  if (starts(0, "GIF87a") || starts(0, "GIF89a")) return ImageKind{"gif", "GIF"};
  // RIFF is a general container, so its tag alone is not enough. Bytes 4 to 7 hold the container's
  // length and are skipped.
  if (starts(0, "RIFF") && starts(8, "WEBP")) return ImageKind{"webp", "WebP"};
  return std::nullopt;
}

// Fed to the loader in pieces, so that a refused header stops the work within one piece.
constexpr std::size_t kDecodeChunk = 16 * 1024;

// Shared between decode_image and its signal handler. `refused` is both the error text and the
// flag that stops the feeding loop.
struct SizeCheck {
  // Null when the caller passed no budget check; calling an empty std::function would throw.
  const ImageFits* fits = nullptr;
  std::optional<std::string> refused;
};

}  // namespace

// For 640x480 this gives 307200 pixels and 1228800 bytes. An accepted size has both sides between
// 1 and kImageSideLimit, which the narrowing casts elsewhere rely on.
std::expected<std::size_t, std::string> rgba_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) {
    return std::unexpected("image size " + size_text(width, height) + " is empty");
  }
  std::uint64_t pixels = 0;
  std::uint64_t bytes = 0;
  // Overflow is ruled out before the limits are compared, as a wrapped product could look small:
  // 4294967296 x 4294967296 would wrap to 0 pixels. The SIZE_MAX test matters where size_t is
  // narrower than 64 bits.
  if (__builtin_mul_overflow(width, height, &pixels) || __builtin_mul_overflow(pixels, 4, &bytes) ||
      bytes > SIZE_MAX) {
    return std::unexpected("image size " + size_text(width, height) + " overflows");
  }
  // The byte cap bites before both sides reach theirs: 8192x8192 is exactly 268435456 bytes and
  // passes, 16384x4096 too, while 16384x16384 would need four times that and is refused.
  if (width > kImageSideLimit || height > kImageSideLimit || bytes > kImageByteLimit) {
    return std::unexpected("image size " + size_text(width, height) + " exceeds the limit of " +
                           size_text(kImageSideLimit, kImageSideLimit) + " pixels and " +
                           std::to_string(kImageByteLimit) + " bytes");
  }
  return static_cast<std::size_t>(bytes);
}

// The length must match exactly, so that a reader can index the buffer by width and height alone:
// a 2x2 image takes 16 bytes, and 15 or 17 are refused.
std::expected<DecodedImage, std::string> image_from_rgba(std::uint64_t width, std::uint64_t height,
                                                         Bytes rgba) {
  auto expected = rgba_size(width, height);
  if (!expected) return std::unexpected(expected.error());
  if (rgba.size() != *expected) {
    return std::unexpected("RGBA data of " + std::to_string(rgba.size()) +
                           " bytes does not match the size " + size_text(width, height) + " (" +
                           std::to_string(*expected) + " bytes expected)");
  }
  return DecodedImage{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                      std::move(rgba)};
}

namespace {

// This system's GIF reader decodes only when the data is complete, onto a canvas of the logical
// screen's size, so the size check of the header comes too late for it: the sizes are read here
// first.
std::expected<void, std::string> check_gif_sizes(std::span<const std::uint8_t> bytes) {
  // GIF numbers are little-endian: the bytes 0x40 0x01 give 0x0140, or 320. Nothing is
  // bounds-checked here, so the caller must know that both bytes exist.
  auto le16 = [&](std::size_t at) {
    return static_cast<std::uint64_t>(bytes[at]) | (static_cast<std::uint64_t>(bytes[at + 1]) << 8);
  };
  auto truncated = [] {
    return std::unexpected(std::string("cannot decode the GIF image: the data ends early"));
  };
  // The signature takes 6 bytes and the logical screen descriptor 7, which covers the reads at
  // offsets 6 to 10 below.
  if (bytes.size() < 13) return truncated();
  // The logical screen: every frame is drawn onto a canvas of this size.
  if (auto size = rgba_size(le16(6), le16(8)); !size) return std::unexpected(size.error());
  std::size_t at = 13;
  // Bit 7 announces a global colour table of 3 bytes per colour, and the low three bits n give
  // 2^(n+1) colours: n = 7 skips 3 << 8 = 768 bytes. `at` may now lie past the end, which the loop
  // conditions catch.
  if (bytes[10] & 0x80) at += 3u << ((bytes[10] & 0x07) + 1);
  // Skips a run of data sub-blocks, ending after the empty one.
  auto skip_sub_blocks = [&]() -> bool {
    while (at < bytes.size()) {
      const std::size_t length = bytes[at++];
      if (length == 0) return true;
      // A length that reaches past the data moves `at` beyond the end; the loop then stops and the
      // run is reported as cut off.
      at += length;
    }
    return false;
  };
  // Cannot wrap: one frame adds at most kImageByteLimit, and the sum is compared with that limit
  // after each addition.
  std::uint64_t frame_bytes = 0;
  // Data that ends between blocks without a trailer falls out of this loop and passes; whether it
  // can be decoded is left to the loader.
  while (at < bytes.size()) {
    const std::uint8_t block = bytes[at++];
    if (block == 0x3B) return {};  // trailer
    if (block == 0x21) {           // extension: label, then sub-blocks
      if (at >= bytes.size()) return truncated();
      ++at;
      if (!skip_sub_blocks()) return truncated();
      continue;
    }
    if (block != 0x2C) return {};  // anything else is the decoder's to reject
    // An image descriptor after its 0x2C byte: left, top, width and height of two bytes each, then
    // the flags. Hence the size at offsets 4 and 6 and the flags at 8.
    if (at + 9 > bytes.size()) return truncated();
    auto size = rgba_size(le16(at + 4), le16(at + 6));
    if (!size) return std::unexpected(size.error());
    // Every frame is kept decoded: all of them together stay within the cap.
    frame_bytes += *size;
    // Frames of 5000x5000 take 100000000 bytes each: two fit, the third brings the sum to
    // 300000000 and is refused.
    if (frame_bytes > kImageByteLimit) {
      return std::unexpected("the GIF image's frames exceed the limit of " +
                             std::to_string(kImageByteLimit) + " bytes");
    }
    const std::uint8_t flags = bytes[at + 8];
    at += 9;
    // A frame's own colour table, sized by the same formula as the global one.
    if (flags & 0x80) at += 3u << ((flags & 0x07) + 1);
    ++at;  // the LZW code size
    if (!skip_sub_blocks()) return truncated();
  }
  return {};
}

}  // namespace

// The loader is fed piece by piece, closed, and its pixbuf then copied into a packed RGBA buffer.
// A refusal by the size handler takes precedence over the loader's own error.
std::expected<DecodedImage, std::string> decode_image(std::span<const std::uint8_t> bytes,
                                                      const ImageFits& fits) {
  if (bytes.empty()) return std::unexpected(std::string("image data is empty"));
  if (bytes.size() > kImageFileLimit) {
    return std::unexpected("image data of " + std::to_string(bytes.size()) +
                           " bytes is larger than the limit of " + std::to_string(kImageFileLimit) +
                           " bytes");
  }
  auto kind = sniff(bytes);
  if (!kind) {
    return std::unexpected(
        std::string("unsupported image format: expected PNG, JPEG, GIF or WebP"));
  }
  if (std::string_view(kind->loader) == "gif") {
    if (auto sizes = check_gif_sizes(bytes); !sizes) return std::unexpected(sizes.error());
  }
  // Receives GLib's errors. GLib wants the slot to be null when a call starts, so a path that
  // finds it filled must not pass it on to another call.
  GError* raw = nullptr;
  auto loader =
      GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type(kind->loader, &raw));
  // The loader's own message is freed unread; the page gets a text that names the format instead.
  if (!loader) {
    GErrorPtr error(raw);
    return std::unexpected(std::string("cannot read ") + kind->name +
                           " images: the system has no image loader for them");
  }

  // The header's size is checked before the pixels are decoded: a refused image is abandoned
  // after the piece that held its header.
  SizeCheck check{fits ? &fits : nullptr, std::nullopt};
  // The handler runs inside the write and close calls below, while `check` is alive. It holds the
  // loader as a plain pointer: a counted reference kept in the loader's own handler would keep the
  // loader from being freed.
  connect_signal<void(int, int)>(
      loader.get(), "size-prepared", [self = loader.get(), &check](int width, int height) {
        if (check.refused) return;
        // A negative side becomes 0, which rgba_size refuses as empty; cast directly it would turn
        // into a huge unsigned number.
        auto size = rgba_size(width < 0 ? 0 : static_cast<std::uint64_t>(width),
                              height < 0 ? 0 : static_cast<std::uint64_t>(height));
        // The page's budget too: an image it has no room for is never decoded.
        if (size && check.fits != nullptr) {
          if (auto room = (*check.fits)(*size); !room) size = std::unexpected(room.error());
        }
        if (size) return;
        check.refused = size.error();
        // A size of zero tells the image module to allocate nothing more: without it the module
        // would still allocate the pixels of the refused size within this same write.
        gdk_pixbuf_loader_set_size(self, 0, 0);
      });

  // Takes ownership of the error and also accepts null, for the case where the loader gives no
  // reason.
  auto failed = [&](GError* error) {
    GErrorPtr owned(error);
    std::string why = owned && owned->message != nullptr ? owned->message : "unknown error";
    return std::unexpected(std::string("cannot decode the ") + kind->name + " image: " + why);
  };
  // 40000 bytes go in as pieces of 16384, 16384 and 7232. The flag is tested after each piece, so
  // no further one is fed once the size is refused.
  for (std::size_t at = 0; at < bytes.size() && !check.refused; at += kDecodeChunk) {
    const std::size_t n = std::min(kDecodeChunk, bytes.size() - at);
    if (!gdk_pixbuf_loader_write(loader.get(), bytes.data() + at, n, &raw)) {
      // Closing gets its own slot because `raw` already holds the write's error, which is the one
      // worth reporting.
      GError* closing = nullptr;
      gdk_pixbuf_loader_close(loader.get(), &closing);
      GErrorPtr ignored(closing);
      // The zero size set by the handler can itself make the write fail; the refusal is then the
      // true reason and is reported below.
      if (check.refused) break;
      return failed(raw);
    }
  }
  if (check.refused) {
    // GdkPixbuf complains when a loader is released without being closed. The error of this close
    // is dropped, since it only reflects the abandoned data.
    GError* closing = nullptr;
    gdk_pixbuf_loader_close(loader.get(), &closing);
    GErrorPtr ignored(closing);
    return std::unexpected(*check.refused);
  }
  // Closing tells the loader that the data is complete, so cut-off data and formats decoded only
  // at the end show their errors here.
  if (!gdk_pixbuf_loader_close(loader.get(), &raw)) return failed(raw);

  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (pixbuf == nullptr) return failed(nullptr);
  // The copy below takes every channel to be one byte, in the order red, green, blue.
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    return std::unexpected(std::string("cannot decode the ") + kind->name +
                           " image: unsupported pixel format");
  }
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  // The copy is sized from the finished pixbuf and not from the header, so that size is checked in
  // its own right.
  auto total = rgba_size(width < 0 ? 0 : static_cast<std::uint64_t>(width),
                         height < 0 ? 0 : static_cast<std::uint64_t>(height));
  if (!total) return std::unexpected(total.error());

  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  // Ties the channel count to the alpha flag: the copy steps by the one and reads a fourth byte by
  // the other.
  if (channels != (alpha ? 4 : 3)) {
    return std::unexpected(std::string("cannot decode the ") + kind->name +
                           " image: unsupported pixel format");
  }
  // Rows may be padded: an RGB row 3 pixels wide has 9 bytes of pixels but may have a stride of
  // 12. Stepping by width times channels would slant the picture.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  DecodedImage image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
  // Exactly width * height * 4 bytes, which is what the loops write through `out`; an image
  // without alpha gets 0xFF, fully opaque.
  image.rgba.resize(*total);
  std::uint8_t* out = image.rgba.data();
  for (int y = 0; y < height; ++y) {
    const guint8* row = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    for (int x = 0; x < width; ++x) {
      const guint8* p = row + static_cast<std::size_t>(x) * static_cast<std::size_t>(channels);
      *out++ = p[0];
      *out++ = p[1];
      *out++ = p[2];
      *out++ = alpha ? p[3] : 0xFF;
    }
  }
  return image;
}

std::expected<Bytes, std::string> read_image_file(std::string_view path) {
  const std::string text(path);
  // open takes a C string and would stop at the NUL, opening a different path from the one given.
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(std::string("image path contains a NUL character"));
  }
  if (!text.starts_with('/')) {
    return std::unexpected("image path is not absolute: " + clip_text(text, kJsonExcerptSize));
  }
  // O_NONBLOCK lets the open of a FIFO return without waiting for a writer, O_NOCTTY keeps a
  // terminal from becoming the process's controlling one, and O_CLOEXEC closes the descriptor in
  // programs the process executes.
  int fd = ::open(text.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected("cannot open " + text + ": " + last_os_error_text());
  // Closes the descriptor on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // Type and size are asked of the open descriptor, not of the path, so they describe the file
  // that is read even if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0)
    return std::unexpected("cannot read " + text + ": " + last_os_error_text());
  if (!S_ISREG(info.st_mode)) return std::unexpected(text + " is not a regular file");
  if (static_cast<std::uint64_t>(info.st_size) > kImageFileLimit) {
    return std::unexpected(text + " is larger than the limit of " +
                           std::to_string(kImageFileLimit) + " bytes");
  }
  Bytes bytes;
  // Only a hint to spare reallocations; the loop reads up to the end of the file whatever size was
  // reported.
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before it delivered anything, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("cannot read " + text + ": " + last_os_error_text());
    if (n == 0) break;
    // The file may grow while it is read; the limit holds all the same.
    if (bytes.size() + static_cast<std::size_t>(n) > kImageFileLimit) {
      return std::unexpected(text + " is larger than the limit of " +
                             std::to_string(kImageFileLimit) + " bytes");
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

const Service::Command ImageService::kCommands[] = {
    {"new", answers<&ImageService::from_rgba>},
    {"from_bytes", answers<&ImageService::from_bytes>},
    {"from_path", answers<&ImageService::from_path>},
    {"rgba", answers<&ImageService::rgba>},
    {"size", answers<&ImageService::size>},
};

ImageService::ImageService(std::shared_ptr<ResourceTable> table)
    : Service(kCommands), table_(std::move(table)) {}

// Asks for room without reserving it: the image is counted when `keep` adds it, and that can still
// fail. The function holds its own reference on the table.
ImageFits ImageService::fits_page(const ServiceCall& call) const {
  return [table = table_, label = call.request.webview_label](std::size_t bytes) {
    return table->check_room(label, bytes);
  };
}

// Takes the decoder's result as it is, so the making commands pass failures through here too. A
// failed add releases the pixels with the resource.
InvokeAnswer ImageService::keep(const ServiceCall& call,
                                std::expected<DecodedImage, std::string> image) {
  if (!image) return InvokeAnswer::error(image.error());
  auto rid = table_->add(
      call.request.webview_label,
      std::make_shared<ImageResource>(image->width, image->height, std::move(image->rgba)));
  if (!rid) return InvokeAnswer::error(rid.error());
  return InvokeAnswer::ok(*rid);
}

InvokeAnswer ImageService::from_rgba(const ServiceCall& call) {
  auto width = arg_u32(call.command, "width", call.args());
  if (!width) return InvokeAnswer::error(width.error());
  auto height = arg_u32(call.command, "height", call.args());
  if (!height) return InvokeAnswer::error(height.error());
  // The size is checked before the bytes are copied out of the request.
  auto size = rgba_size(*width, *height);
  if (!size) return InvokeAnswer::error(size.error());
  auto rgba = arg_bytes(call.command, "rgba", call.args());
  if (!rgba) return InvokeAnswer::error(rgba.error());
  // image_from_rgba checks the size a second time and adds what could not be known before: that
  // the byte count fits it.
  return keep(call, image_from_rgba(*width, *height, std::move(*rgba)));
}

InvokeAnswer ImageService::from_bytes(const ServiceCall& call) {
  auto bytes = arg_bytes(call.command, "bytes", call.args());
  if (!bytes) return InvokeAnswer::error(bytes.error());
  return keep(call, decode_image(*bytes, fits_page(call)));
}

// From the file's bytes on this is the same path as from_bytes, with the same budget check.
InvokeAnswer ImageService::from_path(const ServiceCall& call) {
  auto path = arg_string(call.command, "path", call.args());
  if (!path) return InvokeAnswer::error(path.error());
  auto bytes = read_image_file(*path);
  if (!bytes) return InvokeAnswer::error(bytes.error());
  return keep(call, decode_image(*bytes, fits_page(call)));
}

namespace {

// The lookup uses the calling page's label along with the id. The shared pointer keeps the image
// alive while the command works on it.
std::expected<std::shared_ptr<ImageResource>, std::string> image_argument(
    const ResourceTable& table, const ServiceCall& call) {
  auto rid = arg_u32(call.command, "rid", call.args());
  if (!rid) return std::unexpected(rid.error());
  return table.get<ImageResource>(call.request.webview_label, *rid, "an image");
}

}  // namespace

InvokeAnswer ImageService::rgba(const ServiceCall& call) {
  auto image = image_argument(*table_, call);
  if (!image) return InvokeAnswer::error(image.error());
  return InvokeAnswer::ok_bytes((*image)->rgba());
}

InvokeAnswer ImageService::size(const ServiceCall& call) {
  auto image = image_argument(*table_, call);
  if (!image) return InvokeAnswer::error(image.error());
  // ordered_json keeps the fields in the order written, width before height; plain json would sort
  // them by name.
  return InvokeAnswer::ok_json_text(dump_json(
      nlohmann::ordered_json{{"width", (*image)->width()}, {"height", (*image)->height()}}));
}

}  // namespace talvo::bridge::services
