// The service "image": images held by the shell as resources, as straight (not premultiplied)
// RGBA with 8 bits per channel, rows packed without padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "bridge/services/resources.h"

namespace talvo::bridge::services {

// The largest image the service holds or decodes: each side and the RGBA bytes are capped.
inline constexpr std::uint32_t kImageSideLimit = 16384;
inline constexpr std::size_t kImageByteLimit = std::size_t{256} << 20;  // 256 MiB
// The largest file `from_path` reads, and the largest encoded image `from_bytes` takes.
inline constexpr std::size_t kImageFileLimit = std::size_t{64} << 20;  // 64 MiB

class ImageResource final : public Resource {
 public:
  ImageResource(std::uint32_t width, std::uint32_t height, Bytes rgba)
      : width_(width), height_(height), rgba_(std::move(rgba)) {}
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const Bytes& rgba() const { return rgba_; }
  std::size_t weight() const override { return rgba_.size(); }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  Bytes rgba_;
};

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes rgba;
};

// The RGBA byte count of a width x height image, or why it cannot be held:
//   zero side:      "image size WxH is empty"
//   overflow:       "image size WxH overflows"
//   beyond the cap: "image size WxH exceeds the limit of 16384x16384 pixels and 268435456 bytes"
std::expected<std::size_t, std::string> rgba_size(std::uint64_t width, std::uint64_t height);

// Checks an RGBA buffer against its size:
//   "RGBA data of N bytes does not match the size WxH (M bytes expected)"
std::expected<DecodedImage, std::string> image_from_rgba(std::uint64_t width, std::uint64_t height,
                                                         Bytes rgba);

// Decodes PNG, JPEG, GIF (its first frame) or WebP with the system's GdkPixbuf loaders. The kind
// is told from the first bytes; only those four are read. An image whose header gives a size
// beyond the cap, or whose RGBA bytes `fits` refuses (the page's remaining budget), is refused as
// soon as the header is read, before its pixels are decoded.
using ImageFits = std::function<std::expected<void, std::string>(std::size_t rgba_bytes)>;
std::expected<DecodedImage, std::string> decode_image(std::span<const std::uint8_t> bytes,
                                                      const ImageFits& fits = {});

// Reads a local image file: an absolute path naming a regular file of at most kImageFileLimit
// bytes, opened without blocking (a FIFO or device never stalls the shell).
std::expected<Bytes, std::string> read_image_file(std::string_view path);

class ImageService final : public Service {
 public:
  explicit ImageService(std::shared_ptr<ResourceTable> table);
  std::string name() const override { return "image"; }

 private:
  static const Command kCommands[];
  InvokeAnswer from_rgba(const ServiceCall& call);
  InvokeAnswer from_bytes(const ServiceCall& call);
  InvokeAnswer from_path(const ServiceCall& call);
  InvokeAnswer rgba(const ServiceCall& call);
  InvokeAnswer size(const ServiceCall& call);
  // What the calling page's budget still holds, checked from an image's header.
  ImageFits fits_page(const ServiceCall& call) const;
  // Keeps a decoded image as a resource of the calling page; answers with its id.
  InvokeAnswer keep(const ServiceCall& call, std::expected<DecodedImage, std::string> image);

  std::shared_ptr<ResourceTable> table_;
};

}  // namespace talvo::bridge::services
