/*
 * Checks the package parser and file loaders behind FwImage. ParseImagePackage sets pointers into
 * the image's buffer for an optional fingerprint block, the 160-byte header, the 1024-byte
 * Sub-Target info, the counted target list, the sized instructions and the payload that fills the
 * rest. Packages come from Build on an ImageBuildSpec, sometimes cut short or with a count or size
 * overridden, so each failure message is matched to the byte where parsing stops. LoadImageFile
 * and LoadSignedPair read files into the buffer with two zero bytes added, under a 64 MiB limit,
 * and every failure must leave the image cleared as ExpectCleared checks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "images/fw_image.h"
#include "images/image_builder.h"
#include "images/image_layout.h"
#include "support/bytes.h"
#include "unit/fw_test_support.h"

namespace {

using namespace fwtest;
namespace layout = image_layout;

// Smallest package with no fingerprint: 160 header + 1024 Sub-Target info + 4 target count + 16
// for one target id + 4 instruction size word = 1208 bytes, with no instructions and no payload.
constexpr size_t kMinimumPackage = 160 + 1024 + 4 + 16 + 4;
// Largest size one file, or a signature and zip pair together, may have; the limit is inclusive.
constexpr size_t k64MiB = 64u * 1024u * 1024u;

// Puts the bytes into the image's own buffer, followed by the two zero bytes
// the loader adds, and parses them there.
bool ParseOwned(FwImage& image, std::vector<uint8_t> bytes, std::string* failure = nullptr) {
  // The size is taken before the move, since bytes is left moved-from; the two added bytes are not
  // part of the package size.
  int32_t size = static_cast<int32_t>(bytes.size());
  image.buffer = std::move(bytes);
  image.buffer.resize(image.buffer.size() + 2, 0);
  // Parsing in the image's own buffer keeps every pointer it sets valid for as long as the image
  // holds that buffer.
  return ParseImagePackage(image, image.buffer.data(), size, failure);
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// No terminating zero is added, so markers and text join byte for byte.
std::vector<uint8_t> Text(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// What any failed parse or load must leave: no pointers, zero sizes and no targets, so accessors
// cannot reach an earlier package.
void ExpectCleared(const FwImage& image) {
  EXPECT_EQ(image.data, nullptr);
  EXPECT_EQ(image.size, 0);
  EXPECT_EQ(image.signatureBlock, nullptr);
  EXPECT_EQ(image.header, nullptr);
  EXPECT_EQ(image.subTargetInfo, nullptr);
  EXPECT_EQ(image.targetList, nullptr);
  EXPECT_EQ(image.instructions, nullptr);
  EXPECT_EQ(image.payload, nullptr);
  EXPECT_EQ(image.signatureBlockSize, 0u);
  EXPECT_EQ(image.payloadSize, 0u);
  EXPECT_EQ(GetTargetCount(image), 0);
}

TEST(FwImagePackage, BuildThenParseRoundTrip) {
  LogCapture log;
  ImageBuildSpec spec = BasicSpec();
  // Two targets make the list 4 + 2 × 16 = 36 bytes, one id more than kMinimumPackage assumes,
  // hence the extra 16 below.
  spec.targets = {kTarget1, kTarget2};
  spec.updateFlags = 0xB;
  spec.headerMinor = 3;
  std::vector<uint8_t> bytes = Build(spec);
  ASSERT_EQ(bytes.size(), kMinimumPackage + 16 + spec.instructions.size() + spec.payload.size());

  FwImage image;
  ASSERT_TRUE(ParseOwned(image, bytes));
  const uint8_t* data = image.buffer.data();
  EXPECT_EQ(image.data, data);
  EXPECT_EQ(image.size, static_cast<int32_t>(bytes.size()));
  // Without a fingerprint the header starts at the first byte and no signature block is set.
  EXPECT_EQ(image.signatureBlock, nullptr);
  EXPECT_EQ(image.signatureBlockSize, 0u);
  EXPECT_EQ(image.header, data);
  EXPECT_EQ(image.subTargetInfo, data + 160);
  EXPECT_EQ(0, std::memcmp(image.subTargetInfo, spec.subTargetInfo.data(), spec.subTargetInfo.size()));
  // 160 + 1024 = 1184: the target list follows the fixed-size Sub-Target info however few bytes
  // the spec gave it.
  EXPECT_EQ(image.targetList, data + 1184);
  ASSERT_EQ(GetTargetCount(image), 2);
  EXPECT_EQ(0, std::memcmp(GetTargetId(image, 0), kTarget1.data(), 16));
  EXPECT_EQ(0, std::memcmp(GetTargetId(image, 1), kTarget2.data(), 16));
  // An index past the count gives null instead of reading beyond the list.
  EXPECT_EQ(GetTargetId(image, 2), nullptr);
  // 1184 + 36: past the 4-byte count and the two 16-byte ids.
  EXPECT_EQ(image.instructions, data + 1184 + 36);
  EXPECT_EQ(LoadU32(image.instructions), spec.instructions.size());
  // The instruction block is a 4-byte size word followed by that many bytes, and the payload
  // starts right after it.
  EXPECT_EQ(image.payload, image.instructions + 4 + spec.instructions.size());
  ASSERT_EQ(image.payloadSize, spec.payload.size());
  EXPECT_EQ(0, std::memcmp(image.payload, spec.payload.data(), spec.payload.size()));
  EXPECT_EQ(0, std::memcmp(GetDeviceId(image), kDevice.data(), 16));
  EXPECT_EQ(GetUpdateFlags(image), 0xBu);
  EXPECT_EQ(GetImageVersionText(image), "2.10 (05/21/2019)");
  EXPECT_EQ(FormatVersion(GetImageVersion(image)), "2.10 (05/21/2019)");

  std::string text = log.Text();
  // The log must give the sizes, then the device, then the targets numbered from 01, in that
  // order.
  size_t a = text.find("Quillon: Image size = " + std::to_string(bytes.size()) + " bytes\n");
  size_t b = text.find("Quillon: Payload size = 13 bytes\n");
  size_t c = text.find("Quillon: Device ID = {2f317b9d-c9e3-4d76-bff6-b9d0d085a952}\n");
  size_t d = text.find("Quillon: Target 01 = {aeec3229-69cc-43d8-bd0e-61dc3406f71b}\n");
  size_t e = text.find("Quillon: Target 02 = {4764a662-b342-4fc7-9ce9-258c5d99e815}\n");
  ASSERT_NE(e, std::string::npos) << text;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_LT(d, e);
}

TEST(FwImagePackage, FwIdText) {
  FwId id{};
  ASSERT_TRUE(ParseFwId("B1AD439A-9DD1-41C1-A496-2DA9313F1F07", id));
  EXPECT_EQ(FormatFwId(id), "{b1ad439a-9dd1-41c1-a496-2da9313f1f07}");
  // The first group B1AD439A is stored little-endian, so its last byte 9A comes first.
  EXPECT_EQ(id[0], 0x9a);  // first group little-endian
  // From the fourth group on, bytes keep text order: A496 puts A4 at index 8.
  EXPECT_EQ(id[8], 0xa4);  // last groups in order
  // Refused: empty text, an opening brace without its closing one, a non-hex digit, a missing
  // hyphen, and text after the closing brace.
  for (const char* bad : {"", "{b1ad439a-9dd1-41c1-a496-2da9313f1f07", "b1ad439a-9dd1-41c1-a496-2da9313f1f0g",
                          "b1ad439a9dd1-41c1-a496-2da9313f1f077", "{b1ad439a-9dd1-41c1-a496-2da9313f1f07}x"}) {
    EXPECT_FALSE(ParseFwId(bad, id)) << bad;
  }
}

TEST(FwImagePackage, FingerprintBlockLineEnds) {
  // Every line-end style, including none, with zero, one and three certificates: the header must
  // start exactly where the block BuildFingerprintBlock makes ends.
  for (const char* lineEnd : {"\r\n", "\n", "\r", ""}) {
    for (uint32_t certificates : {0u, 1u, 3u}) {
      SCOPED_TRACE(testing::Message() << "line end " << std::strlen(lineEnd) << " bytes, " << certificates
                                      << " certificates");
      ImageBuildSpec spec = BasicSpec();
      spec.fingerprint = true;
      spec.certificates = certificates;
      spec.lineEnd = lineEnd;
      size_t blockSize = BuildFingerprintBlock(certificates, lineEnd).size();
      FwImage image;
      ASSERT_TRUE(ParseOwned(image, Build(spec)));
      EXPECT_EQ(image.signatureBlock, image.data);
      EXPECT_EQ(image.signatureBlockSize, blockSize);
      EXPECT_EQ(image.header, image.data + blockSize);
      EXPECT_EQ(image.payloadSize, spec.payload.size());
      EXPECT_EQ(FormatVersion(GetImageVersion(image)), "2.10 (05/21/2019)");
    }
  }
}

TEST(FwImagePackage, FingerprintRefusals) {
  const std::vector<uint8_t> header = Build(BasicSpec());
  const auto begin = Text(layout::kFingerprintBegin);
  const auto end = Text(layout::kFingerprintEnd);
  const auto certificate = Concat({Text(layout::kCertificateBegin), Text("\r\nAAAA\r\n"), Text(layout::kCertificateEnd)});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* failure;
  };
  // After the end marker just one line end, CR LF, LF or CR, is consumed, so a second one or
  // spaces leave bytes where neither a certificate nor the header can be read; the begin marker
  // alone fails at the header, one more byte at the end-marker search.
  const Case cases[] = {
      {"blank line before a certificate", Concat({begin, end, Text("\r\n\r\n"), certificate, Text("\r\n"), header}),
       "Quillon: Can't locate package header"},
      {"spaces before a certificate", Concat({begin, end, Text("\r\n  "), certificate, Text("\r\n"), header}),
       "Quillon: Can't locate package header"},
      {"two carriage returns", Concat({begin, end, Text("\r\r\n"), header}), "Quillon: Can't locate package header"},
      {"line feed then carriage return", Concat({begin, end, Text("\n\r"), header}),
       "Quillon: Can't locate package header"},
      {"no end marker", Concat({begin, Text("\r\n"), header}), "Quillon: Can't find signature end marker"},
      {"certificate without its end",
       Concat({begin, end, Text("\r\n"), Text(layout::kCertificateBegin), Text("\r\nAAAA\r\n"), header}),
       "Quillon: Can't find certificate end marker"},
      {"begin marker alone (42 bytes)", begin, "Quillon: Can't locate package header"},
      {"begin marker and one byte", Concat({begin, Text("x")}), "Quillon: Can't find signature end marker"},
      {"end marker cut short", Concat({begin, std::vector<uint8_t>(end.begin(), end.end() - 1)}),
       "Quillon: Can't find signature end marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FwImage image;
    std::string failure;
    // failure gets the message without the newline the log adds.
    EXPECT_FALSE(ParseOwned(image, c.bytes, &failure));
    EXPECT_EQ(failure, c.failure);
    EXPECT_TRUE(log.Has(std::string(c.failure) + "\n")) << log.Text();
    ExpectCleared(image);
  }
}

TEST(FwImagePackage, HeaderVersion) {
  struct Case {
    uint8_t major, minor;
    const char* failure;  // null: accepted
  };
  // The major version must be 1; every minor is accepted.
  const Case cases[] = {
      {1, 0, nullptr}, {1, 7, nullptr}, {1, 255, nullptr},
      {2, 0, "Quillon: Invalid header version (2.0)"},
      {2, 5, "Quillon: Invalid header version (2.5)"},
      {0, 1, "Quillon: Invalid header version (0.1)"},
      {255, 255, "Quillon: Invalid header version (255.255)"},
  };
  for (const Case& c : cases) {
    ImageBuildSpec spec = BasicSpec();
    spec.headerMajor = c.major;
    spec.headerMinor = c.minor;
    FwImage image;
    std::string failure;
    EXPECT_EQ(ParseOwned(image, Build(spec), &failure), c.failure == nullptr);
    // On success failure stays empty.
    EXPECT_EQ(failure, c.failure == nullptr ? "" : c.failure);
  }
}

TEST(FwImagePackage, SmallestPackageHasAnEmptyPayload) {
  ImageBuildSpec spec = BasicSpec();
  // Sub-Target info is still reserved at full size, so clearing these leaves exactly
  // kMinimumPackage.
  spec.subTargetInfo.clear();
  spec.instructions.clear();
  spec.payload.clear();
  std::vector<uint8_t> bytes = Build(spec);
  ASSERT_EQ(bytes.size(), kMinimumPackage);
  FwImage image;
  ASSERT_TRUE(ParseOwned(image, bytes));
  EXPECT_EQ(image.payloadSize, 0u);
  // An empty payload points at the end of the data, not null.
  EXPECT_EQ(image.payload, image.data + kMinimumPackage);
}

TEST(FwImagePackage, TruncatedPackages) {
  ImageBuildSpec spec = BasicSpec();
  // 8 instruction bytes and no payload: 1208 + 8 = 1216.
  spec.instructions = std::vector<uint8_t>(8, 0xEE);
  spec.payload.clear();
  const std::vector<uint8_t> full = Build(spec);
  ASSERT_EQ(full.size(), 1216u);
  struct Case {
    size_t length;
    const char* failure;
  };
  // Each pair is the first and last length of a region: under 160 no header; to 1183 no room for
  // the Sub-Target info; 1184 to 1187 lack the count; from 1188 the list needs 20 bytes but has
  // length minus 1184; 1204 to 1207 lack the size word; from 1208 the 8 instruction bytes fall
  // short.
  const Case cases[] = {
      {0, "Quillon: Can't locate package header"},
      {159, "Quillon: Can't locate package header"},
      {160, "Quillon: Can't locate Sub-Target info"},
      {1183, "Quillon: Can't locate Sub-Target info"},
      {1184, "Quillon: Can't locate target list"},
      {1187, "Quillon: Can't locate target list"},
      {1188, "Quillon: TargetListSize > ImageSize (20 > 4)"},
      {1203, "Quillon: TargetListSize > ImageSize (20 > 19)"},
      {1204, "Quillon: Can't locate instructions"},
      {1207, "Quillon: Can't locate instructions"},
      {1208, "Quillon: InstructionsSize > ImageSize (8 > 0)"},
      {1215, "Quillon: InstructionsSize > ImageSize (8 > 7)"},
      {1216, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    FwImage image;
    std::string failure;
    std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.length));
    EXPECT_EQ(ParseOwned(image, cut, &failure), c.failure == nullptr);
    EXPECT_EQ(failure, c.failure == nullptr ? "" : c.failure);
  }

  // The magic includes its zero byte.
  std::vector<uint8_t> badMagic = full;
  // Only byte 7 changes, so the refusal comes from that byte alone.
  badMagic[7] = ' ';
  std::string failure;
  FwImage image;
  EXPECT_FALSE(ParseOwned(image, badMagic, &failure));
  EXPECT_EQ(failure, "Quillon: Can't locate package header");
}

TEST(FwImagePackage, TargetCounts) {
  // Index i goes into the first two bytes, so all 257 ids differ.
  auto ids = [](size_t n) {
    std::vector<FwId> out(n);
    for (size_t i = 0; i < n; ++i) out[i][0] = static_cast<uint8_t>(i), out[i][1] = static_cast<uint8_t>(i >> 8);
    return out;
  };
  struct Case {
    const char* name;
    size_t idsWritten;
    std::optional<uint32_t> count;
    const char* failure;
  };
  // Counts 1 to 256 are accepted; 0 and anything above 256 are refused by value before the list
  // size is checked, even with all 257 ids present. std::nullopt keeps the number of ids written.
  const Case cases[] = {
      {"zero", 1, 0u, "Quillon: Invalid target count (0)"},
      {"one", 1, std::nullopt, nullptr},
      {"256", 256, std::nullopt, nullptr},
      {"257 with every id present", 257, std::nullopt, "Quillon: Invalid target count (257)"},
      {"largest word", 1, 0xFFFFFFFFu, "Quillon: Invalid target count (4294967295)"},
      {"256 but the ids missing", 1, 256u, nullptr},  // failure text depends on the size, checked below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuildSpec spec = BasicSpec();
    spec.targets = ids(c.idsWritten);
    spec.targetCountOverride = c.count;
    spec.instructions.clear();
    spec.payload.clear();
    FwImage image;
    std::string failure;
    bool ok = ParseOwned(image, Build(spec), &failure);
    // 256 is a valid count, so the size check fails: 4 + 256 × 16 = 4100 bytes needed, but only 24
    // remain after 1184, the count, one id and the instruction size word.
    if (c.count == 256u) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(failure, "Quillon: TargetListSize > ImageSize (4100 > 24)");
      continue;
    }
    EXPECT_EQ(ok, c.failure == nullptr);
    EXPECT_EQ(failure, c.failure == nullptr ? "" : c.failure);
    if (ok) {
      EXPECT_EQ(GetTargetCount(image), static_cast<int32_t>(c.idsWritten));
    }
  }
}

TEST(FwImagePackage, InstructionSizeAgainstTheRest) {
  ImageBuildSpec spec = BasicSpec();
  // rest is every byte after the instruction size word, so a size equal to it leaves an empty
  // payload.
  const uint32_t rest = static_cast<uint32_t>(spec.instructions.size() + spec.payload.size());
  struct Case {
    uint32_t size;
    const char* failure;
  };
  const std::string oneMore = "Quillon: InstructionsSize > ImageSize (" + std::to_string(rest + 1) + " > " +
                              std::to_string(rest) + ")";
  // 0xFFFFFFFF is printed as the signed 32-bit value -1 and still refused.
  const std::string largest = "Quillon: InstructionsSize > ImageSize (-1 > " + std::to_string(rest) + ")";
  const Case cases[] = {{rest, nullptr}, {rest + 1, oneMore.c_str()}, {0xFFFFFFFFu, largest.c_str()}};
  for (const Case& c : cases) {
    spec.instructionSizeOverride = c.size;
    FwImage image;
    std::string failure;
    EXPECT_EQ(ParseOwned(image, Build(spec), &failure), c.failure == nullptr);
    EXPECT_EQ(failure, c.failure == nullptr ? "" : c.failure);
    if (c.failure == nullptr) {
      EXPECT_EQ(image.payloadSize, 0u);
      EXPECT_EQ(image.payload, image.data + image.size);
    }
  }
}

TEST(FwImagePackage, FailedParseClearsAnEarlierOne) {
  FwImage image;
  // A good package is parsed first so the failed second parse has fields to clear.
  ASSERT_TRUE(ParseOwned(image, Build(BasicSpec())));
  ImageBuildSpec bad = BasicSpec();
  bad.headerMajor = 2;
  EXPECT_FALSE(ParseOwned(image, Build(bad)));
  ExpectCleared(image);
  // Accessors on a cleared image give defaults: Unknown version, zero flags and no device id.
  EXPECT_EQ(FormatVersion(GetImageVersion(image)), "Unknown");
  EXPECT_EQ(GetUpdateFlags(image), 0u);
  EXPECT_EQ(GetDeviceId(image), nullptr);
}

TEST(FwImagePackage, ImageVersion) {
  struct Case {
    const char* text;
    const char* printed;
  };
  // Only a text that parses as a whole gives a version; 5, a trailing word and a non-text byte all
  // give Unknown with a zero year and the default format.
  const Case cases[] = {
      {"2.10 (05/21/2019)", "2.10 (05/21/2019)"},
      {"5", "Unknown"},
      {"1.40 Foo 14 2020", "Unknown"},  // a failed parse leaves nothing behind
      {"", "Unknown"},
      {"1.2.3", "1.2.3"},
      {"1.2\xff", "Unknown"},  // not text: no version, not 1.02
  };
  for (const Case& c : cases) {
    FwImage image;
    ASSERT_TRUE(ParseOwned(image, Build(BasicSpec(c.text))));
    FwVersion v = GetImageVersion(image);
    EXPECT_EQ(FormatVersion(v), c.printed) << c.text;
    if (std::string(c.printed) == "Unknown") {
      EXPECT_EQ(v.year, 0u);
      EXPECT_STREQ(v.format, kFwFormatDefault);
    }
  }

  // A text that fills all 96 bytes runs on to the first zero byte after them.
  ImageBuildSpec spec = BasicSpec("");
  // The version bytes at offset 64 are filled below; 64 + 96 = 160, so the text runs on into the
  // Sub-Target info bytes ABC.
  spec.subTargetInfo = Text("ABC");
  std::vector<uint8_t> bytes = Build(spec);
  std::memset(bytes.data() + 64, '9', 96);
  FwImage image;
  ASSERT_TRUE(ParseOwned(image, bytes));
  EXPECT_EQ(GetImageVersionText(image), std::string(96, '9') + "ABC");
}

TEST(FwImagePackage, FindSignatureMarker) {
  struct Case {
    const char* bytes;
    bool found;
    size_t offsetAfter;
  };
  // p moves past the first match and one line end after it, CR LF counting as one but LF CR not,
  // and r shrinks by as much. A miss leaves both unchanged, and a partial match such as MAMARK
  // still finds the marker after it.
  const Case cases[] = {
      {"xxMARK\r\nyy", true, 8}, {"MARK", true, 4},      {"MARK\n\r", true, 5}, {"MARK\r", true, 5},
      {"MAR", false, 0},         {"xMARKMARK", true, 5}, {"MAMARK\n", true, 7}, {"", false, 0},
  };
  const uint8_t* marker = reinterpret_cast<const uint8_t*>("MARK");
  for (const Case& c : cases) {
    const uint8_t* start = reinterpret_cast<const uint8_t*>(c.bytes);
    const uint8_t* p = start;
    size_t r = std::strlen(c.bytes);
    EXPECT_EQ(FindSignatureMarker(p, r, marker, 4), c.found) << c.bytes;
    EXPECT_EQ(static_cast<size_t>(p - start), c.offsetAfter) << c.bytes;
    EXPECT_EQ(r, std::strlen(c.bytes) - c.offsetAfter) << c.bytes;
  }
}

class FwImageFile : public ::testing::Test {
 protected:
  // A file of `size` zero bytes without writing them.
  std::string SparseFile(const std::string& name, uintmax_t size) {
    std::string path = folder_.File(name);
    WriteFile(path, {});
    // resize_file extends the empty file with zeros, so the 64 MiB files cost no writes.
    std::filesystem::resize_file(path, size);
    return path;
  }
  TempFolder folder_;
};

TEST_F(FwImageFile, SizeLimitIsInclusive) {
  std::vector<uint8_t> buffer;
  ASSERT_TRUE(LoadImageFile(buffer, SparseFile("limit.bin", k64MiB)));
  // Exactly 64 MiB loads, with two zero bytes added after the data.
  ASSERT_EQ(buffer.size(), k64MiB + 2);
  EXPECT_EQ(buffer[k64MiB], 0);
  EXPECT_EQ(buffer[k64MiB + 1], 0);

  EXPECT_FALSE(LoadImageFile(buffer, SparseFile("over.bin", k64MiB + 1)));
  // A refused or missing file leaves the buffer empty, even after an earlier success filled it.
  EXPECT_TRUE(buffer.empty());
  EXPECT_FALSE(LoadImageFile(buffer, folder_.File("missing.bin")));
  EXPECT_TRUE(buffer.empty());

  std::vector<uint8_t> empty;
  // An empty file is accepted and gets only the two zero bytes.
  ASSERT_TRUE(LoadImageFile(empty, SparseFile("empty.bin", 0)));
  EXPECT_EQ(empty.size(), 2u);
}

TEST_F(FwImageFile, SideCarPairMakesTheZipThePayload) {
  ImageBuildSpec spec = BasicSpec();
  spec.fingerprint = true;
  spec.certificates = 2;
  // The payload is only bytes starting like a zip; it is never opened as one.
  spec.payload = Text("PK\x03\x04 zip file bytes");
  SideCarFiles files;
  ASSERT_TRUE(BuildSideCarPair(spec, files));
  std::string signature = folder_.File("pkg.compsig");
  std::string zip = folder_.File("pkg.zip");
  WriteFile(signature, files.signatureFile);
  WriteFile(zip, files.zipFile);

  LogCapture log;
  FwImage image;
  ASSERT_TRUE(LoadSignedPair(image, signature, zip));
  // The image is the signature file followed by the zip file, so its size is their sum.
  EXPECT_EQ(image.size, static_cast<int32_t>(files.signatureFile.size() + files.zipFile.size()));
  EXPECT_EQ(image.data, image.buffer.data());
  ASSERT_EQ(image.buffer.size(), static_cast<size_t>(image.size) + 2);
  EXPECT_EQ(image.buffer[image.buffer.size() - 1], 0);
  EXPECT_EQ(image.buffer[image.buffer.size() - 2], 0);
  // The zip file's bytes, appended after the signature file, form the whole payload.
  ASSERT_EQ(image.payloadSize, files.zipFile.size());
  EXPECT_EQ(0, std::memcmp(image.payload, files.zipFile.data(), files.zipFile.size()));
  EXPECT_NE(image.signatureBlock, nullptr);
  // The component line must come before the signature line.
  size_t component = log.Find("Quillon: Component file = " + zip + "\n");
  size_t signatureLine = log.Find("Quillon: Signature file = " + signature + "\n");
  ASSERT_NE(signatureLine, std::string::npos);
  EXPECT_LT(component, signatureLine);
}

TEST_F(FwImageFile, SideCarRefusals) {
  SideCarFiles files;
  ImageBuildSpec spec = BasicSpec();
  spec.payload.clear();
  ASSERT_TRUE(BuildSideCarPair(spec, files));
  std::string signature = folder_.File("a.compsig");
  WriteFile(signature, files.signatureFile);
  const size_t signatureSize = files.signatureFile.size();

  struct Case {
    const char* name;
    std::string signature;
    std::string zip;
    bool ok;
    std::string failed;  // the path in "Can't load"
  };
  // Sized so signature plus zip is exactly 64 MiB, and then one byte over.
  const std::string fitting = SparseFile("fits.zip", k64MiB - signatureSize);
  const std::string tooLong = SparseFile("long.zip", k64MiB - signatureSize + 1);
  const std::string hugeSignature = SparseFile("huge.compsig", k64MiB + 1);
  // The failure names the file that could not be read or that took the total over the limit: the
  // zip when the pair is one byte too long, the signature when it alone is.
  const Case cases[] = {
      {"together exactly 64 MiB", signature, fitting, true, ""},
      {"one byte more", signature, tooLong, false, tooLong},
      {"signature file missing", folder_.File("none.compsig"), fitting, false, folder_.File("none.compsig")},
      {"zip file missing", signature, folder_.File("none.zip"), false, folder_.File("none.zip")},
      {"signature file alone too long", hugeSignature, fitting, false, hugeSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FwImage image;
    std::string failure;
    EXPECT_EQ(LoadSignedPair(image, c.signature, c.zip, &failure), c.ok);
    if (c.ok) {
      // The zip's zero bytes are the payload, so its size is the limit minus the signature file.
      EXPECT_EQ(image.size, static_cast<int32_t>(k64MiB));
      EXPECT_EQ(image.payloadSize, k64MiB - signatureSize);
    } else {
      EXPECT_EQ(failure, "Quillon: Can't load: " + c.failed);
      EXPECT_TRUE(log.Has("Quillon: Can't load: " + c.failed + "\n"));
      EXPECT_TRUE(image.buffer.empty());
      ExpectCleared(image);
    }
  }
}

}  // namespace
