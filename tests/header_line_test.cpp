// Header fields: folding, encoded words (RFC 2047) and parameter values (RFC 2231).
#include "util/header_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/encoded_word.h"
#include "util/utf8.h"

namespace ravenpost {
namespace {

// Splits at CR LF pairs only, so a lone CR or LF stays inside its line. The last piece is pushed
// before the return: a field without a break gives one line, an empty field one empty line, and a
// field ending in CR LF an empty last line.
std::vector<std::string> Lines(const std::string& field) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = field.find("\r\n", start);
        lines.push_back(field.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) return lines;
        start = end + 2;
    }
}

// The value after "name: " with the folds taken out (RFC 5322 unfolding).
std::string Unfolded(const std::string& field) {
    // Only the first colon ends the name, so colons in the value survive. Without a colon npos + 1
    // wraps to 0 and the whole text is kept.
    std::string value = field.substr(field.find(':') + 1);
    // One blank only: further ones are the value's own, and the comparisons are byte for byte.
    if (value.starts_with(' ')) value.erase(0, 1);
    // The CR LF goes but the blank after it stays. Between two encoded words the subject comes
    // back equal only if DecodeEncodedWords drops that blank.
    for (std::size_t at; (at = value.find("\r\n")) != std::string::npos;) value.erase(at, 2);
    return value;
}

std::string Repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Subjects in many scripts, some long enough to need many words.
const std::vector<std::string> kSubjects = {
    "Gr\xc3\xbc\xc3\x9f" "e aus M\xc3\xbcnchen",                                 // Latin
    "\xce\x9a\xce\xb1\xce\xbb\xce\xb7\xce\xbc\xce\xad\xcf\x81\xce\xb1",           // Greek
    "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, \xd0\xbc\xd0\xb8\xd1\x80",   // Cyrillic
    "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd7\xa2\xd7\x95\xd7\x9c\xd7\x9d",          // Hebrew
    "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 \xd8\xa8\xd8\xa7\xd9\x84\xd8\xb9\xd8\xa7\xd9\x84\xd9\x85",
    "\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87",  // Devanagari
    "\xe0\xb8\xaa\xe0\xb8\xa7\xe0\xb8\xb1\xe0\xb8\xaa\xe0\xb8\x94\xe0\xb8\xb5",  // Thai
    "\xe4\xbd\xa0\xe5\xa5\xbd\xef\xbc\x8c\xe4\xb8\x96\xe7\x95\x8c",              // Chinese
    "\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf",              // Japanese
    "\xec\x95\x88\xeb\x85\x95\xed\x95\x98\xec\x84\xb8\xec\x9a\x94",              // Korean
    "Emoji \xf0\x9f\x98\x80\xf0\x9f\x8e\x89 and \xf0\x9f\x90\xa6\xe2\x80\x8d\xe2\xac\x9b",
    Repeat("\xe4\xbd\xa0\xe5\xa5\xbd", 40),                                     // 80 characters
    Repeat("\xf0\x9f\x98\x80", 33) + "x",                                       // 4-byte ones
    "  blanks  kept  \t tab ",
};

TEST(EncodedWords, SubjectsInManyScriptsFoldAndDecodeBackByteForByte) {
    for (const std::string& subject : kSubjects) {
        THeaderLine line("subject");
        line.AppendText(subject);
        const std::string field = line.Text();
        SCOPED_TRACE(field);
        for (const std::string& l : Lines(field)) {
            // Lines has taken the CR LF off, so the limit counts the visible text, field name
            // included.
            EXPECT_LE(l.size(), THeaderLine::kFoldAt);
            EXPECT_TRUE(IsAscii(l));
        }
        EXPECT_EQ(DecodeEncodedWords(Unfolded(field)), subject);
    }
}

TEST(EncodedWords, NoWordCutsACharacter) {
    // Characters of 1, 3 and 4 bytes, 480 bytes in all: a splitter that counted bytes alone would
    // soon cut inside one of them.
    const std::string subject = Repeat("a\xe2\x82\xac\xf0\x9f\x98\x80", 60);
    THeaderLine line("subject");
    line.AppendText(subject);
    int words = 0;
    for (const std::string& l : Lines(line.Text())) {
        // The first line starts with the field name and the others with a blank, so the word is
        // looked for. What follows it on the line counts as part of it, which holds the field to
        // one word a line.
        const std::size_t start = l.find("=?");
        ASSERT_NE(start, std::string::npos) << l;
        const std::string word = l.substr(start);
        EXPECT_LE(word.size(), kMaxEncodedWord);
        // Decoded by itself, a word is valid UTF-8 only if it starts and ends at a character
        // boundary; decoding the joined field would hide a cut.
        EXPECT_TRUE(IsValidUtf8(DecodeEncodedWords(word))) << word;
        ++words;
    }
    EXPECT_GT(words, 5);
}

TEST(EncodedWords, ASubjectOf500CharactersStaysWithin78Columns) {
    std::string subject;
    // Two-, three- and one-byte characters in turn: 500 characters make 1001 bytes, so columns,
    // bytes and characters cannot be mistaken for one another.
    for (int i = 0; i < 500; ++i) subject += i % 3 == 0 ? "\xc3\xa9" : i % 3 == 1 ? "\xe6\x97\xa5" : "z";
    THeaderLine line("subject");
    line.AppendText(subject);
    for (const std::string& l : Lines(line.Text())) EXPECT_LE(l.size(), THeaderLine::kFoldAt) << l;
    EXPECT_EQ(DecodeEncodedWords(Unfolded(line.Text())), subject);
}

TEST(HeaderLine, PlainValuesStayAsGivenAndFoldOnlyAtTheirBlanks) {
    struct Case {
        std::string value, field;
    };
    // The 100 w's have no blank to fold at, so their line runs to 109 columns. In the last row
    // "subject: " and 14 words fill exactly 78 columns; the blank before the 15th word opens the
    // next line, so unfolding gives the value back.
    const std::vector<Case> cases = {
        {"Hello world", "subject: Hello world"},
        {"a  b", "subject: a  b"},
        {"", "subject: "},
        // Looks like an encoded word: encoded, so that it reads back as written.
        {"=?x?", "subject: =?utf-8?B?PT94Pw==?="},
        // A control byte is no header text.
        {"bell\x07", "subject: =?utf-8?B?YmVsbAc=?="},
        {std::string(100, 'w'), "subject: " + std::string(100, 'w')},
        {Repeat("word ", 20), "subject: word word word word word word word word word word word word word "
                              "word\r\n word word word word word word "},
    };
    for (const Case& c : cases) {
        THeaderLine line("subject");
        line.AppendText(c.value);
        EXPECT_EQ(line.Text(), c.field);
        // Plain rows must pass the decoder untouched and encoded ones must come back as written,
        // so both kinds share one check.
        EXPECT_EQ(DecodeEncodedWords(Unfolded(line.Text())), c.value);
    }
}

// Plain ASCII is encoded here for its length alone. A word of 100 bytes stays plain in the table
// above, so the change lies somewhere between 100 and 2000 bytes; no test here pins the exact
// point.
TEST(HeaderLine, AWordTooLongForALineBecomesEncodedWords) {
    const std::string value = std::string(2000, 'x');
    THeaderLine line("subject");
    line.AppendText(value);
    for (const std::string& l : Lines(line.Text())) EXPECT_LE(l.size(), THeaderLine::kFoldAt);
    EXPECT_EQ(DecodeEncodedWords(Unfolded(line.Text())), value);
}

// The byte E9 opens a three-byte UTF-8 sequence that never follows, so the charset is given as
// unknown-8bit while the bytes are still carried unchanged.
TEST(HeaderLine, TextThatIsNotUtf8IsNotCalledUtf8) {
    THeaderLine line("subject");
    line.AppendText("caf\xe9");
    EXPECT_EQ(line.Text(), "subject: =?unknown-8bit?B?Y2Fm6Q==?=");
}

// The second argument of AppendText lets UTF-8 through raw; without it such a subject must come
// out as ASCII, as the first test demands.
TEST(HeaderLine, Utf8ValuesGoAsTheyAreWhereUtf8IsAllowed) {
    THeaderLine line("subject");
    line.AppendText("Gr\xc3\xbc\xc3\x9f" "e", true);
    EXPECT_EQ(line.Text(), "subject: Gr\xc3\xbc\xc3\x9f" "e");
}

TEST(Rfc2231, ParameterValuesTable) {
    struct Case {
        std::string value, field;
    };
    // Printable ASCII is quoted, with a backslash before a quote or backslash; control and
    // non-ASCII bytes switch to the percent form. The 80 a's are split: 13 columns of name, 7 of
    // charset, 57 a's and the semicolon make 78, and the other 23 go on the next line without a
    // charset.
    const std::vector<Case> cases = {
        {"report.pdf", "x: attachment; filename=\"report.pdf\""},
        {"my file (1).txt", "x: attachment; filename=\"my file (1).txt\""},
        {"say \"hi\\\".txt", "x: attachment; filename=\"say \\\"hi\\\\\\\".txt\""},
        {"caf\xc3\xa9 menu.pdf", "x: attachment; filename*=utf-8''caf%C3%A9%20menu.pdf"},
        {"tab\there", "x: attachment; filename*=utf-8''tab%09here"},
        {"caf\xe9.txt", "x: attachment; filename*=unknown-8bit''caf%E9.txt"},
        {std::string(80, 'a'),
         "x: attachment;\r\n filename*0*=utf-8''" + std::string(57, 'a') + ";\r\n filename*1*=" +
             std::string(23, 'a')},
    };
    for (const Case& c : cases) {
        THeaderLine line("x");
        line.Append("attachment");
        // AppendParameter writes the semicolon itself, and the fold where one is needed, so the
        // value before it is appended bare.
        line.AppendParameter("filename", c.value);
        EXPECT_EQ(line.Text(), c.field);
    }
}

TEST(Rfc2231, LongNamesAreContinuedAtWholeCharactersWithinTheLine) {
    const std::string name = Repeat("\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac ", 20) + ".txt";
    THeaderLine line("content-disposition");
    line.Append("attachment");
    line.AppendParameter("filename", name);
    const std::vector<std::string> lines = Lines(line.Text());
    ASSERT_GT(lines.size(), 3u);
    std::string joined;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        EXPECT_LE(l.size(), THeaderLine::kFoldAt);
        const std::string prefix = " filename*" + std::to_string(i - 1) + "*=";
        // Stops the test here, since the substr below counts on the prefix. The number must follow
        // the line order, from 0 without gaps.
        ASSERT_TRUE(l.starts_with(prefix)) << l;
        std::string part = l.substr(prefix.size());
        // Only piece 0 names the charset.
        if (i == 1) part = part.substr(std::string("utf-8''").size());
        if (part.ends_with(";")) part.pop_back();
        // Each continuation decodes to whole characters.
        std::string bytes;
        for (std::size_t k = 0; k < part.size(); ++k) {
            if (part[k] == '%') {
                // "%C3" gives the byte 195; k then skips the two digits and the loop steps past
                // them. Digits that are not hexadecimal make stoi throw, which fails the test.
                bytes += static_cast<char>(std::stoi(part.substr(k + 1, 2), nullptr, 16));
                k += 2;
            } else {
                bytes += part[k];
            }
        }
        EXPECT_TRUE(IsValidUtf8(bytes)) << l;
        joined += bytes;
    }
    EXPECT_EQ(joined, name);
}

TEST(HeaderLine, HeaderNamesAndLineBreaks) {
    EXPECT_TRUE(IsHeaderName("Reply-To"));
    EXPECT_TRUE(IsHeaderName("X-Ravenpost_Test.1"));
    for (const char* bad : {"", "Reply To", "Reply:To", "Na\xc3\xa9", "Tab\t", "A\r"})
        EXPECT_FALSE(IsHeaderName(bad)) << bad;
    EXPECT_TRUE(FitsOneHeaderLine("any \t value"));
    // The length is given for the last text because a plain literal would end at its NUL and test
    // just "a".
    for (const std::string& bad : std::vector<std::string>{"a\rb", "a\nb", std::string("a\0b", 3)})
        EXPECT_FALSE(FitsOneHeaderLine(bad));
}

}  // namespace
}  // namespace ravenpost
