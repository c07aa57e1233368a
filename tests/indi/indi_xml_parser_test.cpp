// SPDX-License-Identifier: GPL-3.0-or-later
// The INDI stream parser on its own: bytes in, events out, against what servers send and
// what a hostile one could.
#include "indi/indi_xml_parser.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <cstdint>
#include <string>
#include <vector>

namespace astreval {
namespace {

// Feeds INDI XML text straight into an IndiXmlParser, with no socket, and checks the three things
// it gives back: events, warnings and a failure. Small helpers build the stream: a BLOB property
// must be defined before an update of it counts, so the image tests put the definition first and
// then updates made from base64 text. Bad input falls into two classes. What can be skipped costs
// one warning and the reading goes on, while a stream that cannot be read on puts the parser in a
// failed state that later input does not undo. Taking events or warnings empties the queue, so a
// second take shows just what came since.
const std::string kDefCcd =
    "<defBLOBVector device='CCD' name='CCD1' state='Idle' perm='ro'>"
    "<defBLOB name='CCD1' label='Image'/></defBLOBVector>\n";

// Encodes the whole input first and cuts the text afterwards, so a line may end inside a group of
// four characters. A lineLength longer than the text gives a single line, and empty input gives an
// empty string. lineLength must be positive, or the loop would not advance.
std::string base64Lines(const std::vector<std::uint8_t>& bytes, int lineLength) {
  const QByteArray text =
      QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()))
          .toBase64();
  std::string out;
  for (qsizetype i = 0; i < text.size(); i += lineLength) {
    // The last line is usually shorter: 5000 bytes make 6668 characters, which are 92 lines of 72
    // and one of 44.
    out.append(text.constData() + i,
               static_cast<std::size_t>(std::min<qsizetype>(lineLength, text.size() - i)));
    // The last line gets its break too, so the data ends in whitespace just before the closing
    // tag.
    out += '\n';
  }
  return out;
}

// Builds one complete update of the property. The size is text and goes in as given, so a test can
// claim a wrong size, a size that is no number, or none at all. The data is not escaped, so it
// must hold no markup characters.
std::string setCcd(const std::string& data, const std::string& size) {
  return "<setBLOBVector device='CCD' name='CCD1' state='Ok'><oneBLOB name='CCD1' size='" + size +
         "' format='.fits'>" + data + "</oneBLOB></setBLOBVector>\n";
}

// Makes repeatable noise from a fixed seed: the same count gives the same bytes on each run, and a
// shorter result is a prefix of a longer one. The unsigned arithmetic wraps at 32 bits by design.
std::vector<std::uint8_t> frameBytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::uint32_t x = 12345;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the low bits of such a generator repeat quickly; the lowest
    // one merely alternates between 0 and 1.
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return bytes;
}

// One feed holds four definitions and two updates. Events come out in stream order, so indexes 0
// to 3 are the number, switch, text and light definitions, and 4 and 5 the updates.
TEST(IndiXmlParser, ReadsEveryKindOfVectorAndItsUpdates) {
  IndiXmlParser parser;
  parser.feed(
      "<defNumberVector device='Mount' name='GUIDE_RATE' state='Ok' perm='rw'>"
      "<defNumber name='WE' format='%g' min='0' max='1' step='0.1'>0.5</defNumber>"
      "<defNumber name='NS' min='-90' max='90'>-12:30:36</defNumber></defNumberVector>"
      "<defSwitchVector device='Mount' name='CONNECTION' state='Idle' rule='OneOfMany'>"
      "<defSwitch name='CONNECT'>Off</defSwitch><defSwitch name='DISCONNECT'>\n On\n</defSwitch>"
      "</defSwitchVector>"
      "<defTextVector device='Mount' name='INFO'><defText name='EXEC'>a &amp; b</defText>"
      "</defTextVector>"
      "<defLightVector device='Mount' name='STATUS'><defLight name='L'>Alert</defLight>"
      "</defLightVector>"
      "<setNumberVector device='Mount' name='GUIDE_RATE' state='Busy'>"
      "<oneNumber name='NS'>0.25</oneNumber></setNumberVector>"
      "<setSwitchVector device='Mount' name='CONNECTION'><oneSwitch name='CONNECT'>On</oneSwitch>"
      "<oneSwitch name='DISCONNECT'>Off</oneSwitch></setSwitchVector>");
  // The checks below index into the events, so a failure has to end the test here.
  ASSERT_FALSE(parser.failed()) << parser.failure();
  const std::vector<IndiEvent> events = parser.takeEvents();
  ASSERT_EQ(events.size(), 6u);
  const IndiProperty& rate = events[0].property;
  EXPECT_EQ(events[0].kind, IndiEvent::Kind::Define);
  EXPECT_EQ(rate.type, IndiProperty::Type::Number);
  EXPECT_EQ(rate.state, IndiProperty::State::Ok);
  ASSERT_EQ(rate.elements.size(), 2u);
  EXPECT_DOUBLE_EQ(rate.element("WE")->number, 0.5);
  EXPECT_DOUBLE_EQ(rate.element("WE")->max, 1.0);
  // The sign covers the whole value: -12:30:36 is -(12 + 30/60 + 36/3600) = -12.51, not -12 +
  // 0.51.
  EXPECT_DOUBLE_EQ(rate.element("NS")->number, -12.51);
  EXPECT_DOUBLE_EQ(rate.element("NS")->min, -90.0);
  // The text was "\n On\n", so the whitespace around a switch's value must be dropped before it is
  // compared.
  EXPECT_TRUE(events[1].property.element("DISCONNECT")->on);
  EXPECT_FALSE(events[1].property.element("CONNECT")->on);
  EXPECT_EQ(events[2].property.element("EXEC")->text, "a & b");
  // A light has no number in the stream; its state is stored as one, and Alert reads as 3.
  EXPECT_EQ(events[3].property.element("L")->number, 3.0);
  // An update carries the whole property, the members it did not name as they were.
  EXPECT_EQ(events[4].kind, IndiEvent::Kind::Update);
  EXPECT_EQ(events[4].property.state, IndiProperty::State::Busy);
  // The update named NS alone, so 0.25 replaces -12.51 here while WE keeps its value and its range
  // in the lines below.
  EXPECT_DOUBLE_EQ(events[4].property.element("NS")->number, 0.25);
  EXPECT_DOUBLE_EQ(events[4].property.element("WE")->number, 0.5);
  EXPECT_DOUBLE_EQ(events[4].property.element("WE")->max, 1.0);
  EXPECT_TRUE(events[5].property.element("CONNECT")->on);
  EXPECT_EQ(events[5].property.state, IndiProperty::State::Idle);  // no state: as it was
  EXPECT_TRUE(parser.takeWarnings().empty());
}

// However the stream is cut into reads, the same events come out.
TEST(IndiXmlParser, TheSameEventsWhereverTheReadsEnd) {
  const std::vector<std::uint8_t> image = frameBytes(5000);
  // Five commands, so five events: the definition, the image update, two messages and the
  // deletion.
  const std::string stream = kDefCcd + setCcd(base64Lines(image, 72), "5000") +
                             "<message device='CCD' timestamp='x' message='done &lt;1&gt;'/>" +
                             // UTF-8 cut by a read, a byte of another encoding, a control
                             // character: read alike however the reads end.
                             "<message device='CCD' message='caf\xc3\xa9 \xbd\x01!'/>" +
                             "<delProperty device='CCD' name='CCD1'/>";
  // Pieces of one byte cut every tag, entity and multi-byte character; the last size hands over
  // the stream in a single feed, as the case to compare with.
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{7}, std::size_t{100}, stream.size()}) {
    // A new parser for each piece size, so that no definition or half-read command carries over
    // from the round before.
    IndiXmlParser parser;
    for (std::size_t i = 0; i < stream.size(); i += piece) {
      parser.feed(stream.data() + i, std::min(piece, stream.size() - i));
    }
    ASSERT_FALSE(parser.failed()) << piece << ": " << parser.failure();
    const std::vector<IndiEvent> events = parser.takeEvents();
    ASSERT_EQ(events.size(), 5u) << piece;
    // The next lines dereference this element, so its absence must stop the test instead of
    // crashing it.
    ASSERT_NE(events[1].property.element("CCD1"), nullptr);
    EXPECT_EQ(events[1].property.element("CCD1")->blob, image) << piece;
    EXPECT_EQ(events[1].property.element("CCD1")->blobFormat, ".fits");
    EXPECT_EQ(events[2].kind, IndiEvent::Kind::Message);
    EXPECT_EQ(events[2].message, "done <1>");
    // Bytes c3 a9 are valid UTF-8 and stay. The lone bd is not and becomes a question mark, and
    // the control character 01 becomes a space.
    EXPECT_EQ(events[3].message, "caf\xc3\xa9 ? !") << piece;
    EXPECT_EQ(events[4].kind, IndiEvent::Kind::Delete);
    // The deletion removed the property from what the parser keeps; an update sent now would count
    // as one of an undefined property.
    EXPECT_EQ(parser.defined("CCD", "CCD1"), nullptr);
  }
}

// As INDI's driver-side code writes BLOBs: a line break every 72 characters. A 1280 x 1024
// 16-bit frame decodes to its bytes exactly.
TEST(IndiXmlParser, BlobWithLineBreaksDecodesExactly) {
  // 2,621,440 bytes, which make 3,495,256 characters of base64 before the line breaks.
  const std::vector<std::uint8_t> image = frameBytes(1280u * 1024u * 2u);
  // 1 << 30 is longer than the whole text, so that round has one unbroken line of data.
  for (const int line : {72, 76, 1 << 30}) {
    IndiXmlParser parser;
    parser.feed(kDefCcd + setCcd(base64Lines(image, line), std::to_string(image.size())));
    ASSERT_FALSE(parser.failed()) << parser.failure();
    const std::vector<IndiEvent> events = parser.takeEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[1].property.element("CCD1")->blob == image) << line;
    EXPECT_TRUE(parser.takeWarnings().empty());
  }
}

// One faulty update. The member text is pasted into the stream as it stands, and the warning need
// only appear somewhere in the line the parser writes. The name becomes part of the test's name,
// so it may hold only letters, digits and underscores.
struct BadBlob {
  const char* name;
  std::string member;   // the oneBLOB elements of the update
  std::string warning;  // a part of the one line
};

class IndiXmlParserBadBlob : public ::testing::TestWithParam<BadBlob> {};

// Each is skipped with one line; the property's other members, and the next frame, come.
TEST_P(IndiXmlParserBadBlob, IsSkippedWithOneLine) {
  const BadBlob& c = GetParam();
  IndiParserLimits limits;
  // A small bound lets the oversized case do with 4000 characters of data instead of hundreds of
  // megabytes.
  limits.blobBytes = 1024;
  IndiXmlParser parser(limits);
  parser.feed(
      "<defBLOBVector device='CCD' name='CCD1'><defBLOB name='CCD1'/><defBLOB name='CCD2'/>"
      "</defBLOBVector>");
  // The faulty member stands before a good one in the same vector, so the test shows that skipping
  // it does not lose the rest. AQID decodes to 1, 2, 3.
  parser.feed("<setBLOBVector device='CCD' name='CCD1'>" + c.member +
              "<oneBLOB name='CCD2' size='3' format='.fits'>AQID</oneBLOB></setBLOBVector>");
  // BAUG decodes to 4, 5, 6, which cannot be mistaken for the earlier data.
  parser.feed(setCcd("BAUG", "3"));
  ASSERT_FALSE(parser.failed()) << parser.failure();
  const std::vector<IndiEvent> events = parser.takeEvents();
  ASSERT_EQ(events.size(), 3u);
  // The update still yields an event; the skipped image shows as an empty blob in it.
  EXPECT_TRUE(events[1].property.element("CCD1")->blob.empty());
  EXPECT_EQ(events[1].property.element("CCD2")->blob, (std::vector<std::uint8_t>{1, 2, 3}));
  // An element the definition lacks, such as CCD9, must not be added to the property.
  EXPECT_EQ(events[1].property.elements.size(), 2u);
  EXPECT_EQ(events[2].property.element("CCD1")->blob, (std::vector<std::uint8_t>{4, 5, 6}));
  const std::vector<std::string> warnings = parser.takeWarnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
}

// The cases differ in what gives them away. 4,000,000,000 does not fit a signed 32-bit integer. In
// OverTheSizeBound the claim is true, since 4000 characters decode to 3000 bytes, so only the
// 1024-byte bound can refuse it.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndiXmlParserBadBlob,
    ::testing::Values(
        BadBlob{"UndefinedElement", "<oneBLOB name='CCD9' size='3' format='.fits'>AQID</oneBLOB>",
                "does not define"},
        BadBlob{"TooSmallLengthClaim",
                "<oneBLOB name='CCD1' size='1' format='.fits'>AQID</oneBLOB>",
                "claims 1 bytes and decodes to 3"},
        BadBlob{"TooLargeLengthClaim",
                "<oneBLOB name='CCD1' size='4000000000' format='.fits'>AQID</oneBLOB>",
                "claims 4000000000"},
        BadBlob{"NegativeLengthClaim",
                "<oneBLOB name='CCD1' size='-1' format='.fits'>AQID</oneBLOB>", "claims -1"},
        BadBlob{"NotBase64", "<oneBLOB name='CCD1' size='3' format='.fits'>AQ*D</oneBLOB>",
                "not base64"},
        BadBlob{"OverTheSizeBound",
                "<oneBLOB name='CCD1' size='3000' format='.fits'>" + std::string(4000, 'A') +
                    "</oneBLOB>",
                "more than"}),
    [](const ::testing::TestParamInfo<BadBlob>& info) { return std::string(info.param.name); });

// Makes the data of a compressed BLOB: zlib first, then base64 in lines of 72. The caller states
// the size separately, and it must be the uncompressed one for the BLOB to be accepted.
std::string zlibBase64(const std::vector<std::uint8_t>& bytes) {
  // qCompress is zlib data behind a 4-byte length of its own.
  const QByteArray compressed =
      qCompress(reinterpret_cast<const uchar*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
  return base64Lines(std::vector<std::uint8_t>(compressed.begin() + 4, compressed.end()), 72);
}

// A driver's zlib-compressed BLOB (format ".fits.z") arrives inflated, as ".fits"; its size
// is what it inflates to, and more than the bound, or what is not zlib data, is skipped.
TEST(IndiXmlParser, CompressedBlobsAreInflatedWithinTheBound) {
  IndiParserLimits limits;
  // The bound is 1,048,576 bytes, one less than the second BLOB inflates to.
  limits.blobBytes = 1 << 20;
  IndiXmlParser parser(limits);
  const std::vector<std::uint8_t> image = frameBytes(100000);
  const auto compressed = [](const std::string& data, const std::string& size) {
    return "<setBLOBVector device='CCD' name='CCD1'><oneBLOB name='CCD1' size='" + size +
           "' format='.fits.z'>" + data + "</oneBLOB></setBLOBVector>";
  };
  // Four updates: a good one, one that is a single byte over the bound once inflated, three bytes
  // that are not zlib data, and good data that claims one byte too few. The zeros of the second
  // compress to a tiny fraction of their size, so only a check made while inflating can catch it.
  parser.feed(kDefCcd + compressed(zlibBase64(image), "100000") +
              compressed(zlibBase64(std::vector<std::uint8_t>((1 << 20) + 1, 0)), "1048577") +
              compressed("AQID", "3") + compressed(zlibBase64(image), "99999"));
  ASSERT_FALSE(parser.failed()) << parser.failure();
  const std::vector<IndiEvent> events = parser.takeEvents();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_TRUE(events[1].property.element("CCD1")->blob == image);
  EXPECT_EQ(events[1].property.element("CCD1")->blobFormat, ".fits");
  // The three refused images still give events, each with an empty blob, so their warnings can be
  // matched in the same order.
  for (std::size_t i = 2; i < 5; ++i) EXPECT_TRUE(events[i].property.element("CCD1")->blob.empty());
  const std::vector<std::string> warnings = parser.takeWarnings();
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_NE(warnings[0].find("not zlib data of at most 1 MiB"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("not zlib data"), std::string::npos) << warnings[1];
  EXPECT_NE(warnings[2].find("claims 99999 bytes and decodes to 100000"), std::string::npos)
      << warnings[2];
}

TEST(IndiXmlParser, EmptyBlobAfterAFullOne) {
  IndiXmlParser parser;
  // An empty BLOB comes in two forms, a start and end tag with nothing between and a self-closed
  // tag. Both follow a full image, which must not show through in their events.
  parser.feed(kDefCcd + setCcd("AQID", "3") + setCcd("", "0") +
              "<setBLOBVector device='CCD' name='CCD1'><oneBLOB name='CCD1' size='0' "
              "format='.fits'/></setBLOBVector>" +
              setCcd("BAUG", "3"));
  ASSERT_FALSE(parser.failed()) << parser.failure();
  const std::vector<IndiEvent> events = parser.takeEvents();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1].property.element("CCD1")->blob.size(), 3u);
  EXPECT_TRUE(events[2].property.element("CCD1")->blob.empty());
  EXPECT_TRUE(events[3].property.element("CCD1")->blob.empty());
  // The empty updates leave nothing behind that would spoil the next full one.
  EXPECT_EQ(events[4].property.element("CCD1")->blob, (std::vector<std::uint8_t>{4, 5, 6}));
  // What is kept of a property holds no image.
  EXPECT_TRUE(parser.defined("CCD", "CCD1")->element("CCD1")->blob.empty());
}

// A BLOB far over the bound streams past without being held: the stream goes on after it.
TEST(IndiXmlParser, BlobOverTheBoundIsSkippedAsItStreams) {
  IndiParserLimits limits;
  limits.blobBytes = 1 << 20;
  IndiXmlParser parser(limits);
  // The element is left open so that its data can arrive over many feeds. Its claim of 1 byte is
  // wrong as well, yet the one warning expected below is about the bound.
  parser.feed(kDefCcd +
              "<setBLOBVector device='CCD' name='CCD1'><oneBLOB name='CCD1' size='1' "
              "format='.fits'>");
  // Q is a base64 character and the length is a multiple of four, so nothing but the amount of
  // data is at fault.
  const std::string chunk(1 << 16, 'Q');
  for (int i = 0; i < 64; ++i) parser.feed(chunk);  // 4 MiB of base64, 3 MiB decoded
  // Closes the oversized element and sends a small good update, which proves that the parser found
  // the end of what it skipped.
  parser.feed("</oneBLOB></setBLOBVector>" + setCcd("BAUG", "3"));
  ASSERT_FALSE(parser.failed()) << parser.failure();
  const std::vector<IndiEvent> events = parser.takeEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[1].property.element("CCD1")->blob.empty());
  EXPECT_EQ(events[2].property.element("CCD1")->blob.size(), 3u);
  const std::vector<std::string> warnings = parser.takeWarnings();
  // One warning for the BLOB, not one for each of the chunks past the bound.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("more than 1 MiB"), std::string::npos) << warnings[0];
}

// The bytes after which the parser must give up, and a part of the reason it must state.
struct BrokenStream {
  const char* name;
  std::string bytes;
  std::string failure;
};

class IndiXmlParserBrokenStream : public ::testing::TestWithParam<BrokenStream> {};

// A stream that cannot be read on is given up, whatever comes after it.
TEST_P(IndiXmlParserBrokenStream, IsGivenUp) {
  const BrokenStream& c = GetParam();
  IndiXmlParser parser;
  parser.feed(c.bytes);
  ASSERT_TRUE(parser.failed());
  EXPECT_NE(parser.failure().find(c.failure), std::string::npos) << parser.failure();
  // A definition that a working parser would accept. None of the cases completes a command before
  // it breaks, so the event list must be quite empty.
  parser.feed(kDefCcd);
  EXPECT_TRUE(parser.takeEvents().empty());
}

// Opens elements and never closes them, so the depth grows by one with every three bytes.
std::string nested(int depth) {
  std::string out;
  out.reserve(static_cast<std::size_t>(depth) * 3);
  for (int i = 0; i < depth; ++i) out += "<a>";
  return out;
}

// Depth is tested both from the top level and inside a member being read. AHugeText sends 5 MiB
// with no end tag, so the parser has to refuse it by what has piled up, without waiting for the
// element to close.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndiXmlParserBrokenStream,
    ::testing::Values(
        BrokenStream{"AMillionNestedElements", nested(1000000), "nested more than 8"},
        BrokenStream{"NestedInAVector",
                     "<defTextVector device='D' name='P'><defText name='T'>" + nested(20),
                     "nested more than 8"},
        BrokenStream{"NotXml", "<defTextVector device='D' name='P'><<<", "not XML"},
        BrokenStream{"MismatchedTags", "<defTextVector device='D' name='P'></defText>", "not XML"},
        BrokenStream{"TheWrappersEndTag", "</indi>", "end tag"},
        BrokenStream{
            "AHugeText",
            "<defTextVector device='D' name='P'><defText name='T'>" + std::string(5u << 20, 'x'),
            "more than 4 MiB"}),
    [](const ::testing::TestParamInfo<BrokenStream>& info) {
      return std::string(info.param.name);
    });

// 100,000 properties on one device: the first thousand are kept, one line says so, and the
// parser's work stays bounded by what it keeps.
TEST(IndiXmlParser, PropertiesOfADeviceAreBounded) {
  IndiXmlParser parser;
  std::string stream;
  // The names P0 to P99999 are all different, so each is a new property; P0 to P999 fit within the
  // limit.
  for (int i = 0; i < 100000; ++i) {
    stream += "<defNumberVector device='CCD' name='P" + std::to_string(i) +
              "'><defNumber name='V'>1</defNumber></defNumberVector>\n";
  }
  parser.feed(stream);
  ASSERT_FALSE(parser.failed()) << parser.failure();
  EXPECT_EQ(parser.propertyCount("CCD"), parser.limits().propertiesPerDevice);
  // The 99,000 dropped definitions must give no events. Taking the events here also clears the
  // queue for the update below.
  EXPECT_EQ(parser.takeEvents().size(), parser.limits().propertiesPerDevice);
  const std::vector<std::string> warnings = parser.takeWarnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("more than 1000 properties"), std::string::npos) << warnings[0];
  // A property already defined is still updated.
  parser.feed(
      "<setNumberVector device='CCD' name='P5'><oneNumber name='V'>2</oneNumber>"
      "</setNumberVector>");
  const std::vector<IndiEvent> events = parser.takeEvents();
  ASSERT_EQ(events.size(), 1u);
  // P5 is among the thousand kept, so the full device does not stop its updates.
  EXPECT_EQ(events[0].property.element("V")->number, 2.0);
}

// Input that is well-formed but of no use to the parser, with a part of the warning it must cause.
struct Ignored {
  const char* name;
  std::string bytes;
  std::string warning;
};

class IndiXmlParserIgnored : public ::testing::TestWithParam<Ignored> {};

// Each is ignored with one line, and what follows is read.
TEST_P(IndiXmlParserIgnored, WithOneLine) {
  const Ignored& c = GetParam();
  IndiXmlParser parser;
  parser.feed(
      "<defNumberVector device='D' name='N'><defNumber name='V'>1</defNumber>"
      "</defNumberVector>");
  // Checks the control property N and removes its definition from the queue before the case's own
  // bytes go in.
  ASSERT_EQ(parser.takeEvents().size(), 1u);
  parser.feed(c.bytes);
  parser.feed(c.bytes);  // twice: still one line
  parser.feed(
      "<setNumberVector device='D' name='N'><oneNumber name='V'>7</oneNumber>"
      "</setNumberVector>");
  ASSERT_FALSE(parser.failed()) << parser.failure();
  const std::vector<IndiEvent> events = parser.takeEvents();
  ASSERT_FALSE(events.empty());
  // Ignored input may still give events of its own, so only the last one is checked: it must be
  // the update to 7.
  EXPECT_EQ(events.back().property.element("V")->number, 7.0);
  const std::vector<std::string> warnings = parser.takeWarnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
}

// Each case breaks one rule: the property must be defined, the update must be of the defined type,
// the member must exist, a name may have at most 256 bytes (this one has 300), and the command
// must be known.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndiXmlParserIgnored,
    ::testing::Values(
        Ignored{"UpdateOfAnUndefinedProperty",
                "<setNumberVector device='D' name='X'><oneNumber name='V'>1</oneNumber>"
                "</setNumberVector>",
                "never defined"},
        Ignored{"UpdateOfTheWrongType",
                "<setTextVector device='D' name='N'><oneText name='V'>1</oneText></setTextVector>",
                "defined as a number"},
        Ignored{"UndefinedMember",
                "<setNumberVector device='D' name='N'><oneNumber name='W'>1</oneNumber>"
                "</setNumberVector>",
                "does not define"},
        Ignored{"LongName",
                "<defNumberVector device='D' name='" + std::string(300, 'n') +
                    "'><defNumber name='V'>1</defNumber></defNumberVector>",
                "at most 256 bytes"},
        Ignored{"UnknownCommand", "<pingRequest uid='1'/>", "<pingRequest>"}),
    [](const ::testing::TestParamInfo<Ignored>& info) { return std::string(info.param.name); });

TEST(IndiXmlParser, MessagesAreCutToTheirBound) {
  IndiXmlParser parser;
  // The first message is longer than the bound and names a device; the second is short, not ASCII,
  // and names none.
  parser.feed("<message device='D' message='" + std::string(10000, 'm') +
              "'/><message message='é'/>");
  const std::vector<IndiEvent> events = parser.takeEvents();
  ASSERT_EQ(events.size(), 2u);
  // The bound counts bytes, and a longer message is shortened to exactly that, not dropped.
  EXPECT_EQ(events[0].message.size(), parser.limits().messageBytes);
  EXPECT_EQ(events[0].property.device, "D");
  EXPECT_EQ(events[1].message, "é");
  // A message that names no device is still delivered, with the device left empty.
  EXPECT_TRUE(events[1].property.device.empty());
}

// An input text, whether it must be accepted, and its value, which means something only when it
// is.
struct NumberText {
  const char* text;
  bool ok;
  double value;
};

TEST(IndiXmlParser, NumbersDecimalAndSexagesimal) {
  // The parts may be split by colons, spaces or semicolons: 10 15 36 is 10 + 15/60 + 36/3600 =
  // 10.26. In -0:30:00 the minus must survive a first part of zero. Refused are a fourth part, a
  // sign on a later part, a value too large for a double, and nan.
  const NumberText cases[] = {
      {"1.5", true, 1.5},       {" -2e3 ", true, -2000.0}, {"12:30", true, 12.5},
      {"-0:30:00", true, -0.5}, {"10 15 36", true, 10.26}, {"5;30", true, 5.5},
      {"", false, 0},           {"abc", false, 0},         {"1:2:3:4", false, 0},
      {"1:-2", false, 0},       {"1e999", false, 0},       {"nan", false, 0},
  };
  for (const NumberText& c : cases) {
    double value = 0;
    EXPECT_EQ(parseIndiNumber(c.text, value), c.ok) << c.text;
    // For refused text only the return value is tested, not what is left in the output.
    if (c.ok) {
      EXPECT_NEAR(value, c.value, 1e-12) << c.text;
    }
  }
}

}  // namespace
}  // namespace astreval

namespace astreval {
namespace {

// BLOB data is decoded as it streams in, a group of four characters at a time: whatever
// the reads' cuts, it gives what Qt's whole-text decoder gives (the bytes, or a refusal),
// padding and its absence included.
class IndiXmlParserBase64 : public ::testing::TestWithParam<const char*> {};

// Compares the parser with Qt's strict decoder, for one text and every possible read length.
TEST_P(IndiXmlParserBase64, StreamedGivesWhatTheWholeTextGives) {
  const std::string data = GetParam();
  // Whitespace is no part of the data: the whole text is decoded without it.
  std::string text;
  // The strict decoder would refuse whitespace as characters outside the alphabet, while the
  // parser must skip it.
  for (const char c : data) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') text += c;
  }
  // The result tests true only if the whole text decoded, and that decides below which outcome is
  // expected of the parser.
  const QByteArray::FromBase64Result whole = QByteArray::fromBase64Encoding(
      QByteArray::fromStdString(text), QByteArray::AbortOnBase64DecodingErrors);
  const std::vector<std::uint8_t> expected(whole.decoded.begin(), whole.decoded.end());
  // The size is left empty, so no claim can cause a warning and only the decoding is judged.
  const std::string stream = kDefCcd + setCcd(data, "");
  // With every length from one byte to the whole stream, the reads end at each place inside a
  // group of four and between the padding characters.
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    IndiXmlParser parser;
    for (std::size_t i = 0; i < stream.size(); i += piece)
      parser.feed(stream.data() + i, std::min(piece, stream.size() - i));
    ASSERT_FALSE(parser.failed()) << parser.failure();
    const std::vector<IndiEvent> events = parser.takeEvents();
    ASSERT_EQ(events.size(), 2u) << piece;
    const std::vector<std::string> warnings = parser.takeWarnings();
    if (whole) {
      EXPECT_EQ(events[1].property.element("CCD1")->blob, expected) << piece;
      EXPECT_TRUE(warnings.empty()) << piece;
    } else {
      EXPECT_TRUE(events[1].property.element("CCD1")->blob.empty()) << piece;
      ASSERT_EQ(warnings.size(), 1u) << piece;
      EXPECT_NE(warnings[0].find("not base64"), std::string::npos) << warnings[0];
    }
  }
}

// No results are listed, as Qt supplies them when the test runs. The texts cover missing, short,
// surplus and misplaced padding, data after padding, and a lone A, whose six bits do not fill a
// byte. The last two have whitespace inside, one of them between the two padding characters.
INSTANTIATE_TEST_SUITE_P(Cases, IndiXmlParserBase64,
                         ::testing::Values("AQID", "AQI", "AQ", "A", "AQ==", "AQI=", "AQ=", "AQ===",
                                           "AQ==AQ==", "AQI=A", "=AAA", "A=AA",
                                           "AQIDBA==", "AQ ID\nBA=\n=", "QUJD REVG\r\nR0hJ"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // Numbered because the texts hold characters such as = and spaces,
                           // which a test name may not.
                           return "Case" + std::to_string(info.index);
                         });

// A BLOB's bytes are decoded into room reserved for the size it says: never grown a
// doubling at a time, which would hold a large frame twice for a moment and keep up to
// twice its size. However the stream is cut into reads.
struct ReservedCase {
  const char* name;
  // Both the number of bytes sent and the size the BLOB claims, so the claim is true in every
  // case.
  std::size_t bytes;
  std::size_t piece;  // bytes of the stream per read
};
class BlobRoom : public ::testing::TestWithParam<ReservedCase> {};

TEST_P(BlobRoom, IsTheSizeTheBlobSays) {
  const ReservedCase c = GetParam();
  const std::vector<std::uint8_t> image = frameBytes(c.bytes);
  const std::string stream = kDefCcd + setCcd(base64Lines(image, 72), std::to_string(c.bytes));
  IndiXmlParser parser;
  for (std::size_t i = 0; i < stream.size(); i += c.piece)
    parser.feed(stream.data() + i, std::min(c.piece, stream.size() - i));
  ASSERT_FALSE(parser.failed()) << parser.failure();
  const std::vector<IndiEvent> events = parser.takeEvents();
  ASSERT_EQ(events.size(), 2u);
  // Taken by reference, since a copied vector would have a capacity of its own and hide the one
  // under test.
  const std::vector<std::uint8_t>& blob = events[1].property.element("CCD1")->blob;
  EXPECT_TRUE(blob == image);
  // Doubling from one byte would end at 1024 for the 1000-byte case. The C++ standard promises
  // only that reserving gives at least the size asked for, so equality relies on a library that
  // allocates exactly that.
  EXPECT_EQ(blob.capacity(), c.bytes);
}

// The larger sizes are pixels plus one or two FITS blocks of 2880 bytes, so they are no powers of
// two. Reads of 4093 bytes are not a multiple of four, so their ends shift through the base64
// groups.
INSTANTIATE_TEST_SUITE_P(
    Sizes, BlobRoom,
    ::testing::Values(ReservedCase{"Small", 1000, 1 << 16},
                      ReservedCase{"OneMegabyteFrame", 1024 * 512 * 2 + 2880, 1 << 16},
                      ReservedCase{"OneMegabyteFrameByteByByte", 1024 * 512 * 2 + 2880, 4093},
                      ReservedCase{"Sensor1280x1024", 1280 * 1024 * 2 + 5760, 1 << 16}),
    [](const auto& info) { return std::string(info.param.name); });

// A size that is beyond the bound, or not a number, reserves nothing and the BLOB is
// skipped as before; the next one comes whole.
TEST(IndiXmlParser, ABlobThatClaimsTooMuchReservesNothingAndIsSkipped) {
  IndiParserLimits limits;
  limits.blobBytes = 1 << 20;
  const std::vector<std::uint8_t> image = frameBytes(3000);
  // With a bound of 1,048,576 the first two claims are too large. 900000 is within it but does not
  // match the 3000 bytes that come, and the last two are not valid sizes.
  for (const std::string& claim : {std::string("99999999999"), std::string("2097152"),
                                   std::string("900000"), std::string("12x"), std::string("-5")}) {
    IndiXmlParser parser(limits);
    // The same image follows with a true size, so only the claim can explain why the first is
    // skipped and the second kept.
    parser.feed(kDefCcd + setCcd(base64Lines(image, 72), claim) +
                setCcd(base64Lines(image, 72), "3000"));
    ASSERT_FALSE(parser.failed()) << parser.failure();
    const std::vector<IndiEvent> events = parser.takeEvents();
    ASSERT_EQ(events.size(), 3u) << claim;
    EXPECT_TRUE(events[1].property.element("CCD1")->blob.empty()) << claim;
    // An emptied vector can still hold its memory, so being empty is not enough: the capacity
    // shows that the event carries none.
    EXPECT_EQ(events[1].property.element("CCD1")->blob.capacity(), 0u) << claim;
    EXPECT_TRUE(events[2].property.element("CCD1")->blob == image) << claim;
    EXPECT_FALSE(parser.takeWarnings().empty()) << claim;
  }
}

}  // namespace
}  // namespace astreval
