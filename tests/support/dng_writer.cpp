/*
 * Computes a synthetic scene pixel by pixel and writes it through libtiff as an uncompressed Bayer
 * mosaic, with a small RGB or JPEG preview in front when one is asked for. The scene function is
 * the one source of pixels for both images, so preview and sensor data agree. Each directory is
 * set up tags first, then rows from top to bottom, then closed by TIFFWriteDirectory. With a
 * preview, the order of the two directories decides which becomes IFD0 and which the SubIFD. A
 * failed libtiff call whose result is checked becomes an exception, and the file handle is closed
 * on that path too.
 */
#include "tests/support/dng_writer.h"

#include <tiffio.h>
#include <unistd.h>

#include <atomic>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace vornelic::testing {
namespace {

// 12-bit sensor values stored in 16-bit samples, as most cameras record them.
constexpr uint32_t kWhiteLevel = 4095;

// libtiff's setters and writers return 1 for success, while failure may be 0 or -1 depending on
// the call, so anything but 1 throws.
void check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(std::string("libtiff failed: ") + what);
}

// Describes the camera as a whole, so it goes into IFD0 alone: the preview's directory when there
// is one, else the sensor's.
void set_camera_tags(TIFF* tif, const DngParams& params) {
  static const uint8_t dng_version[4] = {1, 4, 0, 0};
  static const uint8_t backward_version[4] = {1, 1, 0, 0};
  // XYZ (D65) to linear sRGB: the "camera" records linear sRGB primaries.
  static const float color_matrix[9] = {3.2406f, -1.5372f, -0.4986f, -0.9689f, 1.8758f,
                                        0.0415f,  0.0557f,  -0.2040f, 1.0570f};
  check(TIFFSetField(tif, TIFFTAG_DNGVERSION, dng_version), "DNGVersion");
  check(TIFFSetField(tif, TIFFTAG_DNGBACKWARDVERSION, backward_version), "DNGBackwardVersion");
  check(TIFFSetField(tif, TIFFTAG_MAKE, "Vornelic"), "Make");
  check(TIFFSetField(tif, TIFFTAG_MODEL, "Fixture Camera"), "Model");
  check(TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, "Vornelic Fixture Camera"), "UniqueCameraModel");
  check(TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, color_matrix), "ColorMatrix1");
  check(TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, params.neutral), "AsShotNeutral");
  check(TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, uint16_t{21}), "CalibrationIlluminant1");
  check(TIFFSetField(tif, TIFFTAG_ORIENTATION, params.orientation), "Orientation");
}

void write_cfa_ifd(TIFF* tif, const DngParams& params, bool is_ifd0) {
  static const uint16_t repeat[2] = {2, 2};
  // Colour indexes of the 2x2 cell row by row, 0 red, 1 green, 2 blue. The channel choice in the
  // loop below must follow the same layout, or readers would take one colour for another.
  static const uint8_t rggb[4] = {0, 1, 1, 2};
  const float black[1] = {0.0f};
  const uint32_t white[1] = {kWhiteLevel};
  check(TIFFSetField(tif, TIFFTAG_SUBFILETYPE, uint32_t{0}), "NewSubFileType");
  check(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, params.width), "ImageWidth");
  check(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, params.height), "ImageLength");
  check(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t{16}), "BitsPerSample");
  check(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t{1}), "SamplesPerPixel");
  check(TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t{COMPRESSION_NONE}), "Compression");
  check(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t{PHOTOMETRIC_CFA}), "Photometric");
  check(TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t{PLANARCONFIG_CONTIG}), "PlanarConfig");
  // The whole image is one strip.
  check(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, params.height), "RowsPerStrip");
  check(TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, repeat), "CFARepeatPatternDim");
  check(TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, rggb), "CFAPattern");
  check(TIFFSetField(tif, TIFFTAG_BLACKLEVEL, 1, black), "BlackLevel");
  check(TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, white), "WhiteLevel");
  if (is_ifd0) set_camera_tags(tif, params);

  std::vector<uint16_t> row(params.width);
  for (uint32_t y = 0; y < params.height; ++y) {
    for (uint32_t x = 0; x < params.width; ++x) {
      const Rgb8 c = dng_scene(x, y, params.width, params.height);
      const bool even_row = (y % 2) == 0;
      const bool even_col = (x % 2) == 0;
      // Even rows alternate red and green, odd rows green and blue: (0,0) is red, (1,0) and (0,1)
      // are green, (1,1) is blue.
      const int channel = even_row ? (even_col ? 0 : 1) : (even_col ? 1 : 2);
      const uint8_t v = channel == 0 ? c.r : channel == 1 ? c.g : c.b;
      // Scales 0..255 to 0..4095 after applying the sensor's response: 255 with a neutral of 0.5
      // gives 2047.5, cut to 2047. Neutral values from 0 to 1 keep the sample within the white
      // level.
      row[x] = static_cast<uint16_t>(float(v) * params.neutral[channel] * kWhiteLevel / 255.0f);
    }
    check(TIFFWriteScanline(tif, row.data(), y, 0), "sensor row");
  }
}

void write_preview_ifd(TIFF* tif, const DngParams& params, const DngPreview& preview) {
  // A placeholder for the sensor directory's offset, which libtiff fills in when it writes that
  // directory.
  static uint64_t sub_ifd[1] = {0};
  check(TIFFSetField(tif, TIFFTAG_SUBFILETYPE, uint32_t{FILETYPE_REDUCEDIMAGE}), "NewSubFileType");
  check(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, preview.width), "ImageWidth");
  check(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, preview.height), "ImageLength");
  check(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t{8}), "BitsPerSample");
  check(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t{3}), "SamplesPerPixel");
  check(TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t{PLANARCONFIG_CONTIG}), "PlanarConfig");
  check(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, preview.height), "RowsPerStrip");
  if (preview.kind == DngPreviewKind::Jpeg) {
    check(TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t{COMPRESSION_JPEG}), "Compression");
    check(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t{PHOTOMETRIC_YCBCR}), "Photometric");
    // The JPEG fields exist in libtiff only once the compression is set, so they come after it. In
    // this mode the codec takes RGB rows and converts them to YCbCr itself.
    check(TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB), "JpegColorMode");
    check(TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 90), "JpegQuality");
    // One strip with its own tables: a complete JPEG stream, as cameras store it.
    check(TIFFSetField(tif, TIFFTAG_JPEGTABLESMODE, 0), "JpegTablesMode");
  } else {
    check(TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t{COMPRESSION_NONE}), "Compression");
    check(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t{PHOTOMETRIC_RGB}), "Photometric");
  }
  // A count of 1 makes libtiff attach the next directory written as a SubIFD instead of chaining
  // it after this one.
  check(TIFFSetField(tif, TIFFTAG_SUBIFD, 1, sub_ifd), "SubIFDs");
  set_camera_tags(tif, params);

  std::vector<uint8_t> row(size_t{preview.width} * 3);
  for (uint32_t y = 0; y < preview.height; ++y) {
    for (uint32_t x = 0; x < preview.width; ++x) {
      // The preview shows the same scene, sampled at its own size.
      const Rgb8 c = dng_scene(static_cast<uint32_t>(uint64_t{x} * params.width / preview.width),
                               static_cast<uint32_t>(uint64_t{y} * params.height / preview.height),
                               params.width, params.height);
      row[size_t{x} * 3] = c.r;
      row[size_t{x} * 3 + 1] = c.g;
      row[size_t{x} * 3 + 2] = c.b;
    }
    check(TIFFWriteScanline(tif, row.data(), y, 0), "preview row");
  }
}

}  // namespace

// For 64x48 the red square covers x 8..23 and y 6..17. Elsewhere red grows with x and green with
// y, both from 40 to just under 200, over a fixed blue of 110. Width and height must not be zero,
// as the ramp divides by them.
Rgb8 dng_scene(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  if (x >= width / 8 && x < width * 3 / 8 && y >= height / 8 && y < height * 3 / 8) {
    return {230, 20, 20};
  }
  return {static_cast<uint8_t>(40 + uint64_t{x} * 160 / width),
          static_cast<uint8_t>(40 + uint64_t{y} * 160 / height), 110};
}

void write_cfa_dng(const std::filesystem::path& path, const DngParams& params) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) throw std::runtime_error("libtiff cannot create " + path.string());
  try {
    if (params.preview) {
      write_preview_ifd(tif, params, *params.preview);
      // Ends the preview's directory and begins a fresh one, so the tags set next belong to the
      // sensor image.
      check(TIFFWriteDirectory(tif), "preview directory");
      write_cfa_ifd(tif, params, false);
      check(TIFFWriteDirectory(tif), "sensor directory");
    } else {
      write_cfa_ifd(tif, params, true);
      check(TIFFWriteDirectory(tif), "sensor directory");
    }
  } catch (...) {
    // Nothing else closes the handle when a step throws; the exception then goes on to the caller.
    TIFFClose(tif);
    throw;
  }
  TIFFClose(tif);
}

// libtiff is given a path here, so the bytes go through a temporary file that is read back and
// removed.
std::vector<uint8_t> make_cfa_dng(const DngParams& params) {
  static std::atomic<unsigned> counter{0};
  // The process id keeps parallel test processes apart, the atomic counter the calls and threads
  // within one.
  const auto path = std::filesystem::temp_directory_path() /
                    ("vornelic-dng-" + std::to_string(::getpid()) + "-" +
                     std::to_string(counter.fetch_add(1)) + ".dng");
  write_cfa_dng(path, params);
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return bytes;
}

}  // namespace vornelic::testing
