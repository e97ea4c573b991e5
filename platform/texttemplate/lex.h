#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::texttemplate {

enum class ItemType {
  kError,
  kBool,
  kChar,
  kCharConstant,
  kComplex,
  kAssign,
  kDeclare,
  kEOF,
  kField,
  kIdentifier,
  kLeftDelim,
  kLeftParen,
  kNumber,
  kPipe,
  kRawString,
  kRightDelim,
  kRightParen,
  kSpace,
  kString,
  kText,
  kVariable,
  kKeyword,  // keywords follow
  kBlock,
  kBreak,
  kContinue,
  kDot,
  kDefine,
  kElse,
  kEnd,
  kIf,
  kNil,
  kRange,
  kTemplate,
  kWith,
};

struct Item {
  ItemType type = ItemType::kEOF;
  size_t pos = 0;        // byte offset in the input
  std::string_view val;  // text of the item; the message for kError
  int line = 1;          // line of the item's start

  // How parse errors name the item: EOF, the message, <keyword>, or quoted.
  std::string String() const;
};

struct LexOptions {
  bool break_ok = true;     // "break" is a keyword, not a function name
  bool continue_ok = true;  // "continue" likewise
};

// Splits the whole input into items. Lexing stops at the first error: the
// last items are then the error and EOF. The items refer to input and to
// the returned object's message storage.
class Lexer {
 public:
  Lexer(std::string_view input, std::string_view left, std::string_view right, LexOptions options);
  const std::vector<Item>& items() const { return items_; }

 private:
  enum class State {
    kText,
    kLeftDelim,
    kComment,
    kRightDelim,
    kInsideAction,
    kSpace,
    kIdentifier,
    kField,
    kVariable,
    kChar,
    kNumber,
    kQuote,
    kRawQuote,
    kDone
  };

  char32_t Next();
  char32_t Peek();
  void Backup();
  void Emit(ItemType t);
  void Ignore();
  State Errorf(std::string msg);
  bool Accept(std::string_view valid);
  void AcceptRun(std::string_view valid);
  bool AtTerminator();
  bool AtRightDelim(bool* trim);
  bool ScanNumber();
  int LineAt(size_t pos);

  State LexText();
  State LexLeftDelim();
  State LexComment();
  State LexRightDelim();
  State LexInsideAction();
  State LexSpace();
  State LexIdentifier();
  State LexFieldOrVariable(ItemType t);
  State LexChar();
  State LexNumber();
  State LexQuote();
  State LexRawQuote();

  std::string_view input_;
  std::string_view left_;
  std::string_view right_;
  LexOptions options_;
  size_t pos_ = 0;
  size_t start_ = 0;
  bool at_eof_ = false;
  int paren_depth_ = 0;
  size_t line_pos_ = 0;  // LineAt's cursor: line_ is the line at line_pos_
  int line_ = 1;
  std::string error_;
  std::vector<Item> items_;
};

// Helpers shared with the parser.
bool IsSpaceByte(char32_t r);
bool IsAlphaNumeric(char32_t r);
// Go's %#U: U+0021 '!' (the quoted rune only when printable).
std::string RuneDescription(char32_t r);

}  // namespace nuvra::texttemplate
