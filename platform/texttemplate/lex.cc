/*
 * Splits template text into a list of typed items, all of it during construction. A loop runs one
 * state function at a time; each reads forward from pos_, turns the bytes between start_ and pos_
 * into an item or drops them, and returns the next state. Plain text and actions alternate: inside
 * an action, LexInsideAction picks a state by the next rune, and control comes back to it after
 * each token until the closing delimiter. Both normal end and failure finish the list with an EOF
 * item, and a failure puts an error item before it.
 */
#include "platform/texttemplate/lex.h"

#include <cstdio>

#include "base/format.h"
#include "base/unicode.h"

namespace nuvra::texttemplate {
namespace {

// Lies above the last code point, U+10FFFF, so no decoded rune equals it. Accept and AcceptRun
// also reject it through their ASCII check.
constexpr char32_t kEof = 0xFFFFFFFF;
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";
constexpr size_t kTrimMarkerLen = 2;  // the marker and the blank beside it

// The blank is required, which keeps "{{-3}}" a negative number while "{{- 3}}" trims.
bool HasLeftTrimMarker(std::string_view s) {
  return s.size() >= 2 && s[0] == '-' && IsSpaceByte(static_cast<unsigned char>(s[1]));
}

bool HasRightTrimMarker(std::string_view s) {
  return s.size() >= 2 && IsSpaceByte(static_cast<unsigned char>(s[0])) && s[1] == '-';
}

size_t LeftTrimLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsSpaceByte(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

size_t RightTrimLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsSpaceByte(static_cast<unsigned char>(s[s.size() - 1 - n]))) ++n;
  return n;
}

// Returns kError for a word that is no keyword; LexIdentifier relies on that to go on to booleans
// and plain names.
ItemType Keyword(std::string_view w) {
  static constexpr std::pair<std::string_view, ItemType> kKeys[] = {
      {"block", ItemType::kBlock},
      {"break", ItemType::kBreak},
      {"continue", ItemType::kContinue},
      {"define", ItemType::kDefine},
      {"else", ItemType::kElse},
      {"end", ItemType::kEnd},
      {"if", ItemType::kIf},
      {"range", ItemType::kRange},
      {"nil", ItemType::kNil},
      {"template", ItemType::kTemplate},
      {"with", ItemType::kWith},
  };
  for (const auto& [k, t] : kKeys) {
    if (k == w) return t;
  }
  return ItemType::kError;
}

}  // namespace

bool IsSpaceByte(char32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }

// Gives false for kEof, which is what ends the name loops at the end of input.
bool IsAlphaNumeric(char32_t r) {
  if (r == '_' || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9')) {
    return true;
  }
  // Non-ASCII letters and digits are accepted in names; other printable
  // non-ASCII runes are too, which only matters for malformed names.
  return r >= 0x80 && r != kEof && r != kRuneError && IsPrint(r) && !IsSpace(r);
}

std::string RuneDescription(char32_t r) {
  // The longest result, "U+" with eight hex digits and the terminator, takes 11 bytes.
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  std::string out = buf;
  if (IsPrint(r)) {
    out += " '";
    AppendRune(out, r);
    out += '\'';
  }
  return out;
}

std::string Item::String() const {
  if (type == ItemType::kEOF) return "EOF";
  if (type == ItemType::kError) return std::string(val);
  // Depends on the enum's order: types declared after kKeyword print as words, such as <range>.
  if (type > ItemType::kKeyword) {
    std::string s;
    s.reserve(val.size() + 2);
    s += '<';
    s += val;
    s += '>';
    return s;
  }
  if (val.size() > 10) return Sprintf("%.10q...", val);
  return Quote(val);
}

// Empty delimiters select the defaults; an empty left_ would match at once wherever LexText
// searches.
Lexer::Lexer(std::string_view input, std::string_view left, std::string_view right,
             LexOptions options)
    : input_(input),
      left_(left.empty() ? "{{" : left),
      right_(right.empty() ? "}}" : right),
      options_(options) {
  State s = State::kText;
  while (s != State::kDone) {
    switch (s) {
      case State::kText:
        s = LexText();
        break;
      case State::kLeftDelim:
        s = LexLeftDelim();
        break;
      case State::kComment:
        s = LexComment();
        break;
      case State::kRightDelim:
        s = LexRightDelim();
        break;
      case State::kInsideAction:
        s = LexInsideAction();
        break;
      case State::kSpace:
        s = LexSpace();
        break;
      case State::kIdentifier:
        s = LexIdentifier();
        break;
      case State::kField:
        s = LexFieldOrVariable(ItemType::kField);
        break;
      case State::kVariable:
        s = LexFieldOrVariable(ItemType::kVariable);
        break;
      case State::kChar:
        s = LexChar();
        break;
      case State::kNumber:
        s = LexNumber();
        break;
      case State::kQuote:
        s = LexQuote();
        break;
      case State::kRawQuote:
        s = LexRawQuote();
        break;
      case State::kDone:
        break;
    }
  }
}

// Counts newlines on from the last position asked for, so rising positions cost one pass over the
// input in total. A smaller position restarts from the top.
int Lexer::LineAt(size_t pos) {
  if (pos < line_pos_) {
    line_pos_ = 0;
    line_ = 1;
  }
  for (; line_pos_ < pos; ++line_pos_) {
    if (input_[line_pos_] == '\n') ++line_;
  }
  return line_;
}

char32_t Lexer::Next() {
  if (pos_ >= input_.size()) {
    // Reading the end moves nothing, so this flag tells Backup to leave pos_ alone.
    at_eof_ = true;
    return kEof;
  }
  return DecodeRune(input_, pos_);
}

char32_t Lexer::Peek() {
  char32_t r = Next();
  Backup();
  return r;
}

void Lexer::Backup() {
  if (!at_eof_ && pos_ > 0) {
    // Step back over the last rune as DecodeRune read it: a valid sequence
    // whole, an invalid byte alone.
    size_t w = 1;
    // Looks for a lead byte up to four bytes back and accepts it only if decoding from there ends
    // exactly at pos_. After C3 A9 the width is 2, so both bytes are undone; after C3 A9 A9 the
    // lead is 3 back but decodes to 2, so only the stray last byte is.
    for (size_t back = 2; back <= 4 && back <= pos_; ++back) {
      const auto c = static_cast<unsigned char>(input_[pos_ - back + 1]);
      if ((c & 0xC0) != 0x80) break;
      const auto lead = static_cast<unsigned char>(input_[pos_ - back]);
      if ((lead & 0xC0) == 0x80) continue;
      size_t p = pos_ - back;
      size_t width = 0;
      DecodeRune(input_, p, &width);
      if (width == back) w = back;
      break;
    }
    pos_ -= w;
  }
  at_eof_ = false;
}

void Lexer::Emit(ItemType t) {
  items_.push_back(Item{t, start_, input_.substr(start_, pos_ - start_), LineAt(start_)});
  start_ = pos_;
}

void Lexer::Ignore() { start_ = pos_; }

// The error is placed at start_, the beginning of the bad token, not where reading stopped.
// Returning kDone ends the constructor's loop.
Lexer::State Lexer::Errorf(std::string msg) {
  error_ = std::move(msg);
  items_.push_back(Item{ItemType::kError, start_, error_, LineAt(start_)});
  items_.push_back(Item{ItemType::kEOF, start_, "", LineAt(start_)});
  return State::kDone;
}

bool Lexer::Accept(std::string_view valid) {
  const char32_t r = Next();
  // The range check must precede the cast: U+0131 would otherwise narrow to 0x31 and pass as '1'.
  if (r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos) return true;
  Backup();
  return false;
}

void Lexer::AcceptRun(std::string_view valid) {
  for (;;) {
    const char32_t r = Next();
    if (r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos) continue;
    Backup();
    return;
  }
}

// Decides whether a name may end here, without consuming anything. ':' is in the set and '=' is
// not, so "$x:=1" lexes while "$x=1" is a bad character.
bool Lexer::AtTerminator() {
  const char32_t r = Peek();
  if (IsSpaceByte(r)) return true;
  switch (r) {
    case kEof:
    case '.':
    case ',':
    case '|':
    case ':':
    case ')':
    case '(':
      return true;
    default:
      break;
  }
  return input_.substr(pos_).starts_with(right_);
}

// Leaves pos_ alone and sets trim either way. For the trimmed form pos_ must be on the blank
// before the '-'.
bool Lexer::AtRightDelim(bool* trim) {
  const std::string_view rest = input_.substr(pos_);
  if (HasRightTrimMarker(rest) && rest.substr(kTrimMarkerLen).starts_with(right_)) {
    *trim = true;
    return true;
  }
  *trim = false;
  return rest.starts_with(right_);
}

Lexer::State Lexer::LexText() {
  const size_t x = input_.find(left_, pos_);
  if (x != std::string_view::npos) {
    if (x > pos_) {
      pos_ = x;
      size_t trim = 0;
      const size_t delim_end = pos_ + left_.size();
      if (HasLeftTrimMarker(input_.substr(delim_end))) {
        // For "a  {{- b}}" pos_ is 3 and trim is 2, so the text item is "a"; adding trim back then
        // skips the blanks. Text made of blanks alone yields no item.
        trim = RightTrimLength(input_.substr(start_, pos_ - start_));
      }
      pos_ -= trim;
      if (pos_ > start_) {
        Emit(ItemType::kText);
      }
      pos_ += trim;
      Ignore();
    }
    return State::kLeftDelim;
  }
  pos_ = input_.size();
  if (pos_ > start_) Emit(ItemType::kText);
  Emit(ItemType::kEOF);
  return State::kDone;
}

Lexer::State Lexer::LexLeftDelim() {
  pos_ += left_.size();
  const bool trim = HasLeftTrimMarker(input_.substr(pos_));
  const size_t after = trim ? kTrimMarkerLen : 0;
  // Checked before anything is emitted, so a comment leaves no delimiter item behind.
  if (input_.substr(pos_ + after).starts_with(kLeftComment)) {
    pos_ += after;
    Ignore();
    return State::kComment;
  }
  Emit(ItemType::kLeftDelim);
  pos_ += after;
  Ignore();
  paren_depth_ = 0;
  return State::kInsideAction;
}

Lexer::State Lexer::LexComment() {
  pos_ += kLeftComment.size();
  const size_t x = input_.find(kRightComment, pos_);
  if (x == std::string_view::npos) return Errorf("unclosed comment");
  pos_ = x + kRightComment.size();
  bool trim = false;
  if (!AtRightDelim(&trim)) return Errorf("comment ends before closing delimiter");
  if (trim) pos_ += kTrimMarkerLen;
  pos_ += right_.size();
  if (trim) pos_ += LeftTrimLength(input_.substr(pos_));
  Ignore();
  return State::kText;
}

Lexer::State Lexer::LexRightDelim() {
  bool trim = false;
  // LexInsideAction has already found the delimiter; this call only recovers whether it trims.
  AtRightDelim(&trim);
  if (trim) {
    pos_ += kTrimMarkerLen;
    Ignore();
  }
  pos_ += right_.size();
  Emit(ItemType::kRightDelim);
  if (trim) {
    pos_ += LeftTrimLength(input_.substr(pos_));
    Ignore();
  }
  return State::kText;
}

Lexer::State Lexer::LexInsideAction() {
  bool trim = false;
  // Tested before a rune is read, so the delimiter's own characters are not taken as tokens. An
  // open paren at this point is an error.
  if (AtRightDelim(&trim)) {
    if (paren_depth_ == 0) return State::kRightDelim;
    return Errorf("unclosed left paren");
  }
  const char32_t r = Next();
  if (r == kEof) return Errorf("unclosed action");
  if (IsSpaceByte(r)) {
    Backup();
    return State::kSpace;
  }
  switch (r) {
    case '=':
      Emit(ItemType::kAssign);
      return State::kInsideAction;
    case ':':
      if (Next() != '=') return Errorf("expected :=");
      Emit(ItemType::kDeclare);
      return State::kInsideAction;
    case '|':
      Emit(ItemType::kPipe);
      return State::kInsideAction;
    case '"':
      return State::kQuote;
    case '`':
      return State::kRawQuote;
    case '$':
      return State::kVariable;
    case '\'':
      return State::kChar;
    case '.':
      if (pos_ < input_.size()) {
        const char c = input_[pos_];
        // ".5" is a number, ".a" a field. The number path backs up first because ScanNumber reads
        // the dot itself.
        if (c < '0' || c > '9') return State::kField;
      }
      Backup();
      return State::kNumber;
    case '(':
      Emit(ItemType::kLeftParen);
      ++paren_depth_;
      return State::kInsideAction;
    case ')':
      // A stray right paren still reaches the parser, which names it as
      // the unexpected token of the command it ends.
      Emit(ItemType::kRightParen);
      if (--paren_depth_ < 0) return Errorf("unexpected right paren");
      return State::kInsideAction;
    default:
      break;
  }
  // Must come before the name check, since IsAlphaNumeric accepts digits too.
  if (r == '+' || r == '-' || (r >= '0' && r <= '9')) {
    Backup();
    return State::kNumber;
  }
  if (IsAlphaNumeric(r)) {
    Backup();
    return State::kIdentifier;
  }
  // Other printable ASCII, such as ',', becomes an item of its own; control characters and
  // remaining runes fail.
  if (r < 0x80 && r >= 0x20 && r != 0x7F) {
    Emit(ItemType::kChar);
    return State::kInsideAction;
  }
  return Errorf("unrecognized character in action: " + RuneDescription(r));
}

// Entered with a blank ahead, so at least one is consumed and pos_ - 1 is valid below.
Lexer::State Lexer::LexSpace() {
  int spaces = 0;
  while (IsSpaceByte(Peek())) {
    Next();
    ++spaces;
  }
  // A blank before a trim-marked closing delimiter belongs to the marker.
  if (HasRightTrimMarker(input_.substr(pos_ - 1)) &&
      input_.substr(pos_ - 1 + kTrimMarkerLen).starts_with(right_)) {
    // With two blanks before "-}}", the first becomes the space item and the second is left for
    // AtRightDelim. With just one, pos_ is back at start_ and emitting would add an empty item.
    Backup();
    if (spaces == 1) return State::kInsideAction;
  }
  Emit(ItemType::kSpace);
  return State::kInsideAction;
}

Lexer::State Lexer::LexIdentifier() {
  for (;;) {
    const char32_t r = Next();
    if (IsAlphaNumeric(r)) continue;
    Backup();
    const std::string_view word = input_.substr(start_, pos_ - start_);
    if (!AtTerminator()) return Errorf("bad character " + RuneDescription(r));
    const ItemType key = Keyword(word);
    if (key != ItemType::kError) {
      // Without the matching option, these two words are ordinary names, so a function may use
      // them.
      if ((key == ItemType::kBreak && !options_.break_ok) ||
          (key == ItemType::kContinue && !options_.continue_ok)) {
        Emit(ItemType::kIdentifier);
      } else {
        Emit(key);
      }
    } else if (word == "true" || word == "false") {
      Emit(ItemType::kBool);
    } else {
      Emit(ItemType::kIdentifier);
    }
    return State::kInsideAction;
  }
}

// The leading '.' or '$' is already consumed. Since '.' ends a name, ".a.b" gives two field items.
Lexer::State Lexer::LexFieldOrVariable(ItemType t) {
  if (AtTerminator()) {
    Emit(t == ItemType::kVariable ? ItemType::kVariable : ItemType::kDot);
    return State::kInsideAction;
  }
  char32_t r;
  for (;;) {
    r = Next();
    if (!IsAlphaNumeric(r)) {
      Backup();
      break;
    }
  }
  if (!AtTerminator()) return Errorf("bad character " + RuneDescription(r));
  Emit(t);
  return State::kInsideAction;
}

Lexer::State Lexer::LexChar() {
  for (;;) {
    char32_t r = Next();
    if (r == '\\') {
      r = Next();
      // Skips the escaped rune, so \' does not end the constant. A backslash before a newline or
      // the end of input falls through to the error. Neither the escape nor the number of
      // characters is checked here.
      if (r != kEof && r != '\n') continue;
    }
    if (r == kEof || r == '\n') return Errorf("unterminated character constant");
    if (r == '\'') break;
  }
  Emit(ItemType::kCharConstant);
  return State::kInsideAction;
}

bool Lexer::ScanNumber() {
  Accept("+-");
  std::string_view digits = "0123456789_";
  if (Accept("0")) {
    if (Accept("xX")) {
      digits = "0123456789abcdefABCDEF_";
    } else if (Accept("oO")) {
      digits = "01234567_";
    } else if (Accept("bB")) {
      digits = "01_";
    }
  }
  AcceptRun(digits);
  if (Accept(".")) AcceptRun(digits);
  // The length of digits stands for the base: 11 is decimal, 23 is hex. Editing those strings
  // breaks this choice. In "0x1e" the 'e' is a digit, so hex exponents use 'p'.
  if (digits.size() == 10 + 1 && Accept("eE")) {
    Accept("+-");
    AcceptRun("0123456789_");
  }
  if (digits.size() == 16 + 6 + 1 && Accept("pP")) {
    Accept("+-");
    AcceptRun("0123456789_");
  }
  Accept("i");
  if (IsAlphaNumeric(Peek())) {
    // Takes in the offending rune so the error quotes it, as "3k" for input 3k.
    Next();
    return false;
  }
  return true;
}

Lexer::State Lexer::LexNumber() {
  if (!ScanNumber()) {
    return Errorf("bad number syntax: " + Quote(input_.substr(start_, pos_ - start_)));
  }
  const char32_t sign = Peek();
  if (sign == '+' || sign == '-') {
    // A sign right after a number must start an imaginary part: "1+2i" becomes one item, "1+2" is
    // an error.
    if (!ScanNumber() || input_[pos_ - 1] != 'i') {
      return Errorf("bad number syntax: " + Quote(input_.substr(start_, pos_ - start_)));
    }
    Emit(ItemType::kComplex);
  } else {
    Emit(ItemType::kNumber);
  }
  return State::kInsideAction;
}

Lexer::State Lexer::LexQuote() {
  for (;;) {
    char32_t r = Next();
    if (r == '\\') {
      r = Next();
      if (r != kEof && r != '\n') continue;
    }
    if (r == kEof || r == '\n') return Errorf("unterminated quoted string");
    if (r == '"') break;
  }
  Emit(ItemType::kString);
  return State::kInsideAction;
}

// Backslashes have no meaning here and newlines are allowed, so only the end of input can fail.
Lexer::State Lexer::LexRawQuote() {
  for (;;) {
    const char32_t r = Next();
    if (r == kEof) return Errorf("unterminated raw quoted string");
    if (r == '`') break;
  }
  Emit(ItemType::kRawString);
  return State::kInsideAction;
}

}  // namespace nuvra::texttemplate
