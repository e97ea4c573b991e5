/*
 * Turns template source into a map of named syntax trees by recursive descent. ParseTrees lexes
 * the whole input first; a Parser then moves a cursor over the items and builds lists, actions,
 * pipelines, commands and operands, storing finished definitions in the map and the top-level body
 * last. Variables, range nesting and the current action's line sit in a Context that a definition
 * replaces with one of its own while its body is read. Errors are thrown as ParseFailure from any
 * depth, and ParseTrees catches them and returns an Error. The WriteTo methods go the other way,
 * from nodes back to template text for messages.
 */
#include "platform/texttemplate/parse.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "platform/texttemplate/lex.h"

namespace nuvra::texttemplate {

// ---- stack guard ----

namespace {

// Finds the address below which StackLow reports true. pthread_attr_getstack yields the stack's
// lowest address and its size, so the floor lies reserve bytes above that address: 2 MiB for an 8
// MiB stack, 256 KiB for a 1 MiB one. A result of 0 means unknown and turns the check off.
uintptr_t ComputeStackFloor() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0 || addr == nullptr || size == 0) return 0;
  // Keep a quarter of the stack (at most 2 MiB, at least 64 KiB) for the
  // functions that a template calls and for the error path.
  const size_t reserve = std::clamp<size_t>(size / 4, 64 * 1024, 2 * 1024 * 1024);
  // On a stack of 64 KiB or less the floor would lie at or above the top, and StackLow would be
  // true from the first call.
  if (reserve >= size) return 0;
  return reinterpret_cast<uintptr_t>(addr) + reserve;
}

}  // namespace

// Relies on the stack growing towards lower addresses: a deeper frame has a smaller address. The
// floor is worked out on a thread's first call and kept per thread, since threads have stacks of
// their own.
bool StackLow() {
  thread_local const uintptr_t floor = ComputeStackFloor();
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return floor != 0 && here < floor;
}

// ---- built-in names ----

Builtin BuiltinByName(std::string_view name) {
  // A built-in needs a row here to be found by name: Term reports a name with neither a row nor a
  // function in the request as not defined.
  static constexpr std::pair<std::string_view, Builtin> kNames[] = {
      {"and", Builtin::kAnd},     {"or", Builtin::kOr},         {"not", Builtin::kNot},
      {"len", Builtin::kLen},     {"index", Builtin::kIndex},   {"slice", Builtin::kSlice},
      {"print", Builtin::kPrint}, {"printf", Builtin::kPrintf}, {"println", Builtin::kPrintln},
      {"eq", Builtin::kEq},       {"ne", Builtin::kNe},         {"lt", Builtin::kLt},
      {"le", Builtin::kLe},       {"gt", Builtin::kGt},         {"ge", Builtin::kGe},
      {"html", Builtin::kHTML},   {"js", Builtin::kJS},         {"urlquery", Builtin::kURLQuery},
      {"call", Builtin::kCall},
  };
  for (const auto& [n, b] : kNames) {
    if (n == name) return b;
  }
  return Builtin::kNone;
}

// ---- node texts ----

void ListNode::WriteTo(std::string& out) const {
  for (const auto& n : nodes) n->WriteTo(out);
}

// The first element already carries its "$", so dots go only between elements: {"$x", "A", "B"}
// gives $x.A.B.
void VariableNode::WriteTo(std::string& out) const {
  for (size_t i = 0; i < ident.size(); ++i) {
    if (i > 0) out += '.';
    out += ident[i];
  }
}

// Two variables and two commands come out as "$i, $v := .X | f". is_assign matters only when
// something is declared.
void PipeNode::WriteTo(std::string& out) const {
  if (!decl.empty()) {
    for (size_t i = 0; i < decl.size(); ++i) {
      if (i > 0) out += ", ";
      decl[i]->WriteTo(out);
    }
    out += is_assign ? " = " : " := ";
  }
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (i > 0) out += " | ";
    cmds[i]->WriteTo(out);
  }
}

void ActionNode::WriteTo(std::string& out) const {
  out += "{{";
  pipe->WriteTo(out);
  out += "}}";
}

// Term returns a parenthesized expression as a bare PipeNode, so the parentheses are put back
// here. Without them "len (index .A 1)" would read as one command with four words.
void CommandNode::WriteTo(std::string& out) const {
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    if (args[i]->type == NodeType::kPipe) {
      out += '(';
      args[i]->WriteTo(out);
      out += ')';
      continue;
    }
    args[i]->WriteTo(out);
  }
}

void FieldNode::WriteTo(std::string& out) const {
  for (const auto& f : ident) {
    out += '.';
    out += f;
  }
}

// As in CommandNode, a pipe needs its parentheses back, or the fields would seem to belong to its
// last operand: (index .A 1).Name.
void ChainNode::WriteTo(std::string& out) const {
  if (node->type == NodeType::kPipe) {
    out += '(';
    node->WriteTo(out);
    out += ')';
  } else {
    node->WriteTo(out);
  }
  for (const auto& f : field) {
    out += '.';
    out += f;
  }
}

// An "else if" was parsed into a nested BranchNode in else_list, so it prints in the long form:
// {{if .A}}x{{else}}{{if .B}}y{{end}}{{end}}. pipe and list must be set; else_list may be null.
void BranchNode::WriteTo(std::string& out) const {
  const char* name = type == NodeType::kIf ? "if" : type == NodeType::kRange ? "range" : "with";
  out += "{{";
  out += name;
  out += ' ';
  pipe->WriteTo(out);
  out += "}}";
  list->WriteTo(out);
  if (else_list) {
    out += "{{else}}";
    else_list->WriteTo(out);
  }
  out += "{{end}}";
}

// A {{block}} prints this way too, because BlockControl leaves a TemplateNode in its place. pipe
// is null when the template is called without an argument.
void TemplateNode::WriteTo(std::string& out) const {
  out += "{{template ";
  out += Quote(name);
  if (pipe) {
    out += ' ';
    pipe->WriteTo(out);
  }
  out += "}}";
}

void KeywordNode::WriteTo(std::string& out) const {
  switch (type) {
    case NodeType::kBreak:
      out += "{{break}}";
      break;
    case NodeType::kContinue:
      out += "{{continue}}";
      break;
    case NodeType::kElse:
      out += "{{else}}";
      break;
    default:
      out += "{{end}}";
      break;
  }
}

// Recurses through lists and stops at the first child that counts as content. Any node other than
// a list or blank text counts, even an action that would print nothing. Parser::Add uses the
// answer to choose between two trees of one name.
bool IsEmptyTree(const Node* n) {
  if (n == nullptr) return true;
  switch (n->type) {
    case NodeType::kList:
      for (const auto& c : static_cast<const ListNode*>(n)->nodes) {
        if (!IsEmptyTree(c.get())) return false;
      }
      return true;
    case NodeType::kText:
      return TrimSpace(static_cast<const TextNode*>(n)->text).empty();
    default:
      return false;
  }
}

// ---- literals ----

namespace {

// Writes v only on success. ParseUint0 uses it for bases below 16 as well and rejects digits that
// are too large itself.
bool Unhex(char c, uint32_t& v) {
  if (c >= '0' && c <= '9') {
    v = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    v = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    v = c - 'A' + 10;
  } else {
    return false;
  }
  return true;
}

// strconv.UnquoteChar: decodes the first character or escape of s[pos:].
bool UnquoteChar(std::string_view s, size_t& pos, char quote, uint32_t& value, bool& multibyte) {
  multibyte = false;
  if (pos >= s.size()) return false;
  const auto c = static_cast<unsigned char>(s[pos]);
  // An unescaped closing quote can't be a character of the literal; this also rejects the empty
  // constant ''.
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  if (c >= 0x80) {
    value = DecodeRune(s, pos);
    multibyte = true;
    return true;
  }
  if (c != '\\') {
    value = c;
    ++pos;
    return true;
  }
  // A backslash needs a character after it; this keeps the read of s[pos + 1] in range.
  if (pos + 1 >= s.size()) return false;
  const char e = s[pos + 1];
  pos += 2;
  switch (e) {
    case 'a':
      value = '\a';
      return true;
    case 'b':
      value = '\b';
      return true;
    case 'f':
      value = '\f';
      return true;
    case 'n':
      value = '\n';
      return true;
    case 'r':
      value = '\r';
      return true;
    case 't':
      value = '\t';
      return true;
    case 'v':
      value = '\v';
      return true;
    case 'x':
    case 'u':
    case 'U': {
      const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() - pos < n) return false;
      uint32_t v = 0;
      for (size_t j = 0; j < n; ++j) {
        uint32_t x;
        if (!Unhex(s[pos + j], x)) return false;
        v = v << 4 | x;
      }
      pos += n;
      if (e == 'x') {
        value = v;
        return true;
      }
      // Values above U+10FFFF and the surrogate range are not valid code points. \x has returned
      // by now, since two hex digits can't exceed 255.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      value = v;
      multibyte = true;
      return true;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      // Octal escapes have exactly three digits, and e is the first. "\101" goes 1, 8, 65 and
      // yields 'A'; "\400" reaches 256 and is rejected because it doesn't fit a byte.
      uint32_t v = e - '0';
      if (s.size() - pos < 2) return false;
      for (size_t j = 0; j < 2; ++j) {
        const int x = s[pos + j] - '0';
        if (x < 0 || x > 7) return false;
        v = (v << 3) | static_cast<uint32_t>(x);
      }
      pos += 2;
      if (v > 255) return false;
      value = v;
      return true;
    }
    case '\\':
      value = '\\';
      return true;
    case '\'':
    case '"':
      // Only the literal's own quote may be escaped: \' in a character constant, \" in a string.
      if (e != quote) return false;
      value = static_cast<unsigned char>(e);
      return true;
    default:
      return false;
  }
}

// Go's underscoreOK: underscores only between digits (a base prefix counts
// as a digit).
bool UnderscoreOK(std::string_view s) {
  // saw holds the class of the previous character: '^' at the start, '0' for a digit or base
  // prefix, '_' for an underscore, '!' for anything else. An underscore must follow '0' and must
  // not be followed by '!' or the end, so 1_000 and 0x_1F pass while _1, 1__0, 1_ and 1_.5 fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseUint(s, 0, 64) / ParseInt(s, 0, 64).
bool ParseUint0(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  // The underscore check needs the base prefix, which is stripped from s below: in 0x_1F the
  // underscore is valid only because 0x comes before it.
  const std::string_view s0 = s;
  int base = 10;
  if (s[0] == '0') {
    // At least one character must follow the prefix. A bare "0x" falls through to the octal branch
    // and fails there on the 'x', while a plain "0" leaves no digits and yields 0.
    if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    uint32_t d;
    if (!Unhex(c, d) || static_cast<int>(d) >= base) return false;
    // Tests for overflow before it can happen. In base 10 with n = 1844674407370955161, d = 5
    // still fits and gives UINT64_MAX, while d = 6 lowers the limit to 1844674407370955160 and
    // fails.
    if (n > (UINT64_MAX - d) / static_cast<uint64_t>(base)) return false;
    n = n * base + d;
  }
  if (underscores && !UnderscoreOK(s0)) return false;
  out = n;
  return true;
}

bool ParseInt0(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u;
  if (!ParseUint0(s, u)) return false;
  if (neg) {
    // The negative range reaches one further than the positive one. For 2^63 the unsigned
    // subtraction gives 2^63 again, which converts to INT64_MIN; negating a signed value there
    // would overflow.
    if (u > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    out = static_cast<int64_t>(0 - u);
  } else {
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
  }
  return true;
}

bool ParseFloat64(std::string_view s, double& out) {
  if (s.empty()) return false;
  // strtod knows no underscores and needs a terminating NUL, so it gets a cleaned copy; the check
  // of underscore positions below still looks at the original text.
  std::string clean;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
    } else {
      clean += c;
    }
  }
  if (underscores && !UnderscoreOK(s)) return false;
  std::string_view body = clean;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  const bool hex = body.size() >= 2 && body[0] == '0' && (body[1] | 0x20) == 'x';
  // strtod accepts more than the template syntax does. A hex float must have a p exponent, as in
  // 0x1p4 = 16, and the character filter on the next line keeps out words such as "inf" and "nan".
  if (hex && body.find_first_of("pP") == std::string_view::npos) return false;
  if (!hex && body.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return false;
  errno = 0;
  char* end = nullptr;
  const double f = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return false;
  // ERANGE is also set for results too small to represent; those are kept, and only an overflow to
  // infinity is an error.
  if (errno == ERANGE && (f == HUGE_VAL || f == -HUGE_VAL)) return false;
  out = f;
  return true;
}

// Carries the finished message, position included, from Parser::Errorf to ParseTrees.
struct ParseFailure {
  std::string text;
};

// Good for a single Run. It holds references to the request and the item vector, so both must
// outlive it, and references to items stay valid while the cursor moves because the vector doesn't
// change. Nodes copy their text out of the items, so the trees don't depend on the lexer.
class Parser {
 public:
  Parser(const ParseRequest& req, const std::vector<Item>& items)
      : req_(req), items_(items), text_(std::make_shared<const std::string>(req.text)) {}

  // The top-level tree is added last, after the definitions found inside it. If one of them has
  // the request's own name, a blank top-level body gives way to it, and a body with content is a
  // multiple definition error unless that definition is blank.
  std::map<std::string, std::unique_ptr<Tree>> Run() {
    auto top = NewTree(std::string(req_.name));
    Context ctx;
    ctx_ = &ctx;
    Parse(*top);
    Add(std::move(top));
    return std::move(trees_);
  }

 private:
  // State that must not leak between a definition and the text around it. vars is a stack that
  // starts with "$", so that name is defined everywhere, and it may hold a name twice. action_line
  // is 0 outside an action.
  struct Context {
    std::vector<std::string> vars{"$"};
    int range_depth = 0;
    int action_line = 0;
  };

  // All trees of one call share a single copy of the source, and parse_name is the request's name
  // even for a nested definition, so positions refer to the text that was parsed.
  std::unique_ptr<Tree> NewTree(std::string name) {
    auto t = std::make_unique<Tree>();
    t->name = std::move(name);
    t->parse_name = std::string(req_.name);
    t->text = text_;
    return t;
  }

  // Reports the line of the item last taken by Next. That may be a lookahead item, since
  // PeekNonSpace goes through Next as well.
  [[noreturn]] void Errorf(const std::string& msg) {
    throw ParseFailure{Sprintf("template: %s:%d: %s", req_.name, last_line_, msg)};
  }

  // ---- token stream ----

  const Item& Next() {
    // Past the end the last item, which is EOF, is returned again, so a loop that runs on still
    // meets EOF. Backup from there lands on that same item.
    const Item& it = items_[std::min(idx_, items_.size() - 1)];
    if (idx_ < items_.size()) ++idx_;
    last_line_ = it.line;
    return it;
  }
  void Backup() {
    if (idx_ > 0) --idx_;
  }
  const Item& Peek() { return items_[std::min(idx_, items_.size() - 1)]; }
  const Item& NextNonSpace() {
    for (;;) {
      const Item& it = Next();
      if (it.type != ItemType::kSpace) return it;
    }
  }
  // Consumes the spaces before the item and steps back over the item alone. A caller that needs to
  // know whether a space was there must use Peek first or restore idx_.
  const Item& PeekNonSpace() {
    const Item& it = NextNonSpace();
    Backup();
    return it;
  }
  const Item& Expect(ItemType t, const char* context) {
    const Item& it = NextNonSpace();
    if (it.type != t) Unexpected(it, context);
    return it;
  }

  // A lexer error arrives as an item whose text is the message, so that message is reported
  // instead of "unexpected ...".
  [[noreturn]] void Unexpected(const Item& it, const std::string& context) {
    if (it.type == ItemType::kError) {
      std::string extra;
      if (ctx_->action_line != 0 && ctx_->action_line != it.line) {
        extra = Sprintf(" in action started at %s:%d", req_.name, ctx_->action_line);
        // A message that already ends in " action" gets just " started at t:3" rather than " in
        // action started at t:3", which would repeat the word.
        if (it.val.ends_with(" action")) extra = extra.substr(std::strlen(" in action"));
      }
      Errorf(std::string(it.val) + extra);
    }
    Errorf("unexpected " + it.String() + " in " + context);
  }

  // Called by the constructs that recurse: control actions, blocks and parentheses. The fixed
  // limit bounds nesting, and StackLow stops earlier on a small stack. An error skips Leave, which
  // does no harm because the parse ends there.
  void Enter() {
    if (++depth_ > kMaxParseDepth || StackLow()) Errorf("max expression depth exceeded");
  }
  void Leave() { --depth_; }

  // ---- trees ----

  void Add(std::unique_ptr<Tree> t) {
    auto it = trees_.find(t->name);
    // A blank tree yields to whatever comes next, and a blank newcomer is dropped without an error
    // when content is already stored. Two trees with content are an error.
    if (it == trees_.end() || IsEmptyTree(it->second->root.get())) {
      trees_[t->name] = std::move(t);
      return;
    }
    if (!IsEmptyTree(t->root.get())) {
      Errorf("template: multiple definition of template " + Quote(t->name));
    }
  }

  void Parse(Tree& t) {
    t.root = std::make_unique<ListNode>(Peek().pos);
    while (Peek().type != ItemType::kEOF) {
      if (Peek().type == ItemType::kLeftDelim) {
        // Telling a define from another action takes two items of lookahead, so the cursor is
        // rewound when it is something else. As this is the one place that accepts kDefine, a
        // {{define}} nested in an {{if}} fails in Pipeline as an unexpected item.
        const size_t mark = idx_;
        Next();
        if (NextNonSpace().type == ItemType::kDefine) {
          ParseDefinition();
          continue;
        }
        idx_ = mark;
      }
      auto n = TextOrAction();
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
        Errorf("unexpected " + n->String());
      }
      t.root->nodes.push_back(std::move(n));
    }
  }

  void ParseDefinition() {
    static constexpr const char* kContext = "define clause";
    auto tree = NewTree(TemplateName(NextNonSpace(), kContext));
    Expect(ItemType::kRightDelim, kContext);
    DefinitionBody(std::move(tree), kContext);
  }

  // The body of a {{define}} or {{block}} up to its {{end}}, parsed with
  // variables of its own and added to the set.
  void DefinitionBody(std::unique_ptr<Tree> tree, const char* context) {
    // The new Context hides the variables and the range around a block: {{break}} in a {{block}}
    // inside a {{range}} is rejected unless the block has a range of its own. ctx_ must point back
    // to the saved one before this local goes away.
    Context ctx;
    Context* saved = std::exchange(ctx_, &ctx);
    auto [list, end] = ItemList();
    if (end->type != NodeType::kEnd) Errorf("unexpected " + end->String() + " in " + context);
    tree->root = std::move(list);
    ctx_ = saved;
    Add(std::move(tree));
  }

  // Collects nodes up to an {{else}} or {{end}} and hands that node to the caller, which decides
  // whether it is allowed there. Reaching EOF first is an error, because these lists must be
  // closed.
  std::pair<std::unique_ptr<ListNode>, std::unique_ptr<Node>> ItemList() {
    auto list = std::make_unique<ListNode>(PeekNonSpace().pos);
    while (PeekNonSpace().type != ItemType::kEOF) {
      auto n = TextOrAction();
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
        return {std::move(list), std::move(n)};
      }
      list->nodes.push_back(std::move(n));
    }
    Errorf("unexpected EOF");
  }

  std::unique_ptr<Node> TextOrAction() {
    const Item& token = NextNonSpace();
    switch (token.type) {
      case ItemType::kText:
        return std::make_unique<TextNode>(token.pos, std::string(token.val));
      case ItemType::kLeftDelim: {
        // Actions nest, since the body of an {{if}} is parsed inside its Action call. Restoring
        // the outer line lets a later error name the action that is still open.
        const int saved = std::exchange(ctx_->action_line, token.line);
        auto n = Action();
        ctx_->action_line = saved;
        return n;
      }
      default:
        Unexpected(token, "input");
    }
  }

  std::unique_ptr<Node> Action() {
    const Item& token = NextNonSpace();
    switch (token.type) {
      case ItemType::kBlock:
        return BlockControl();
      case ItemType::kBreak:
        return BreakControl(token, NodeType::kBreak, "{{break}}");
      case ItemType::kContinue:
        return BreakControl(token, NodeType::kContinue, "{{continue}}");
      case ItemType::kElse:
        return ElseControl();
      case ItemType::kEnd: {
        const Item& end = Expect(ItemType::kRightDelim, "end");
        return std::make_unique<KeywordNode>(NodeType::kEnd, end.pos, end.line);
      }
      case ItemType::kIf:
        return Control(NodeType::kIf, "if");
      case ItemType::kRange:
        return Control(NodeType::kRange, "range");
      case ItemType::kTemplate:
        return TemplateControl();
      case ItemType::kWith:
        return Control(NodeType::kWith, "with");
      default:
        break;
    }
    // No keyword matched, so the item starts a pipeline and is put back for Pipeline to read.
    Backup();
    const Item& at = Peek();
    auto pipe = Pipeline("command", ItemType::kRightDelim);
    return std::make_unique<ActionNode>(at.pos, at.line, std::move(pipe));
  }

  std::unique_ptr<Node> BreakControl(const Item& kw, NodeType type, const char* text) {
    const Item& token = NextNonSpace();
    if (token.type != ItemType::kRightDelim) Unexpected(token, text);
    // Control lowers range_depth before it reads an else branch, so a {{break}} in the {{else}} of
    // a range needs another range around it.
    if (ctx_->range_depth == 0) Errorf(std::string(text) + " outside {{range}}");
    return std::make_unique<KeywordNode>(type, kw.pos, kw.line);
  }

  // For "else if" and "else with" the second keyword is left unread and no closing delimiter is
  // expected; Control looks at that keyword next to decide whether to chain.
  std::unique_ptr<Node> ElseControl() {
    const Item& peek = PeekNonSpace();
    if (peek.type == ItemType::kIf || peek.type == ItemType::kWith) {
      return std::make_unique<KeywordNode>(NodeType::kElse, peek.pos, peek.line);
    }
    const Item& token = Expect(ItemType::kRightDelim, "else");
    return std::make_unique<KeywordNode>(NodeType::kElse, token.pos, token.line);
  }

  std::unique_ptr<Node> Control(NodeType type, const char* context) {
    Enter();
    // Variables declared in the pipeline or the bodies live until the matching {{end}}; the stack
    // is cut back to this height below.
    const size_t vars = ctx_->vars.size();
    auto pipe = Pipeline(context, ItemType::kRightDelim);
    auto node = std::make_unique<BranchNode>(type, pipe->pos, pipe->line);
    node->pipe = std::move(pipe);
    if (type == NodeType::kRange) ++ctx_->range_depth;
    auto [list, next] = ItemList();
    if (type == NodeType::kRange) --ctx_->range_depth;
    node->list = std::move(list);
    if (next->type == NodeType::kElse) {
      // "else if" and "else with" chain into a nested if or with inside
      // the else branch.
      if (type == NodeType::kIf && Peek().type == ItemType::kIf) {
        // The nested Control consumes the one {{end}} that closes the whole chain, so the outer
        // one doesn't look for another. A mixed form such as {{if}} with {{else with}} isn't
        // chained and fails in ItemList on the unexpected keyword.
        Next();
        node->else_list = std::make_unique<ListNode>(next->pos);
        node->else_list->nodes.push_back(Control(NodeType::kIf, "if"));
      } else if (type == NodeType::kWith && Peek().type == ItemType::kWith) {
        Next();
        node->else_list = std::make_unique<ListNode>(next->pos);
        node->else_list->nodes.push_back(Control(NodeType::kWith, "with"));
      } else {
        auto [else_list, end] = ItemList();
        if (end->type != NodeType::kEnd) Errorf("expected end; found " + end->String());
        node->else_list = std::move(else_list);
      }
    }
    ctx_->vars.resize(vars);
    Leave();
    return node;
  }

  std::string TemplateName(const Item& token, const char* context) {
    if (token.type != ItemType::kString && token.type != ItemType::kRawString) {
      Unexpected(token, context);
    }
    std::string name;
    if (!Unquote(token.val, name)) Errorf("invalid syntax");
    return name;
  }

  // Defines a template and calls it on the spot: the body goes into the map under its name, and a
  // TemplateNode stays behind. The pipeline is parsed before the body, in the surrounding Context,
  // so it can use the variables there.
  std::unique_ptr<Node> BlockControl() {
    static constexpr const char* kContext = "block clause";
    Enter();
    const Item& token = NextNonSpace();
    std::string name = TemplateName(token, kContext);
    auto pipe = Pipeline(kContext, ItemType::kRightDelim);
    DefinitionBody(NewTree(name), kContext);
    Leave();
    return std::make_unique<TemplateNode>(token.pos, token.line, std::move(name), std::move(pipe));
  }

  std::unique_ptr<Node> TemplateControl() {
    static constexpr const char* kContext = "template clause";
    const Item& token = NextNonSpace();
    std::string name = TemplateName(token, kContext);
    // Stays null for {{template "n"}}. A block differs here: it goes straight to Pipeline, which
    // rejects a missing value.
    std::unique_ptr<PipeNode> pipe;
    if (NextNonSpace().type != ItemType::kRightDelim) {
      Backup();
      pipe = Pipeline(kContext, ItemType::kRightDelim);
    }
    return std::make_unique<TemplateNode>(token.pos, token.line, std::move(name), std::move(pipe));
  }

  // Reads optional declarations, then commands until end, which is consumed. context names the
  // construct in errors and, when it is "range", allows a second variable.
  std::unique_ptr<PipeNode> Pipeline(const std::string& context, ItemType end) {
    const Item& first = PeekNonSpace();
    auto pipe = std::make_unique<PipeNode>(first.pos, first.line);
  decls:
    if (const Item& v = PeekNonSpace(); v.type == ItemType::kVariable) {
      // PeekNonSpace drops the spaces it passes. If no declaration follows, the cursor returns to
      // the variable so that Command still sees the space that separates arguments, as in "$x 1".
      const size_t var_idx = idx_;
      Next();
      const Item& after = Peek();
      const Item& next = PeekNonSpace();
      if (next.type == ItemType::kAssign || next.type == ItemType::kDeclare) {
        pipe->is_assign = next.type == ItemType::kAssign;
        NextNonSpace();
        pipe->decl.push_back(
            std::make_unique<VariableNode>(v.pos, std::vector<std::string>{std::string(v.val)}));
        // The name goes on the stack before the commands are read. In a plain action it stays
        // there until the enclosing control action or definition ends.
        ctx_->vars.emplace_back(v.val);
      } else if (next.type == ItemType::kChar && next.val == ",") {
        NextNonSpace();
        pipe->decl.push_back(
            std::make_unique<VariableNode>(v.pos, std::vector<std::string>{std::string(v.val)}));
        ctx_->vars.emplace_back(v.val);
        // For "$i, $v := .X" the first pass stores $i and jumps back to decls, where $v meets the
        // := branch. With a comma after $v, decl has two entries and the error below is raised.
        if (context == "range" && pipe->decl.size() < 2) {
          switch (PeekNonSpace().type) {
            case ItemType::kVariable:
            case ItemType::kRightDelim:
            case ItemType::kRightParen:
              goto decls;
            default:
              Errorf("range can only initialize variables");
          }
        }
        Errorf("too many declarations in " + context);
      } else if (after.type == ItemType::kSpace) {
        idx_ = var_idx;
      } else {
        idx_ = var_idx;
      }
    }
    for (;;) {
      const Item& token = NextNonSpace();
      if (token.type == end) {
        CheckPipeline(*pipe, context);
        return pipe;
      }
      switch (token.type) {
        case ItemType::kBool:
        case ItemType::kCharConstant:
        case ItemType::kComplex:
        case ItemType::kDot:
        case ItemType::kField:
        case ItemType::kIdentifier:
        case ItemType::kNumber:
        case ItemType::kNil:
        case ItemType::kRawString:
        case ItemType::kString:
        case ItemType::kVariable:
        case ItemType::kLeftParen:
          Backup();
          pipe->cmds.push_back(Command());
          break;
        default:
          Unexpected(token, context);
      }
    }
  }

  // A literal or dot may start a pipeline but can't receive the value of the stage before it: {{1
  // | 2}} fails with stage 2. args[0] exists because Command returns no empty command.
  void CheckPipeline(const PipeNode& pipe, const std::string& context) {
    if (pipe.cmds.empty()) Errorf("missing value for " + context);
    for (size_t i = 1; i < pipe.cmds.size(); ++i) {
      switch (pipe.cmds[i]->args[0]->type) {
        case NodeType::kBool:
        case NodeType::kDot:
        case NodeType::kNil:
        case NodeType::kNumber:
        case NodeType::kString:
          Errorf(Sprintf("non executable command in pipeline stage %d", i + 1));
        default:
          break;
      }
    }
  }

  // Reads operands separated by spaces. A pipe character ends the command and is consumed, while a
  // closing delimiter or parenthesis is put back for Pipeline to match. Two operands with no space
  // between them, such as "a""b", are an error.
  std::unique_ptr<CommandNode> Command() {
    auto cmd = std::make_unique<CommandNode>(PeekNonSpace().pos);
    for (;;) {
      PeekNonSpace();
      if (auto operand = Operand()) cmd->args.push_back(std::move(operand));
      const Item& token = Next();
      if (token.type == ItemType::kSpace) continue;
      if (token.type == ItemType::kRightDelim || token.type == ItemType::kRightParen) {
        Backup();
      } else if (token.type != ItemType::kPipe) {
        Unexpected(token, "operand");
      }
      break;
    }
    if (cmd->args.empty()) Errorf("empty command");
    return cmd;
  }

  // A term plus any fields attached to it without a space. Fields merge into a field or variable,
  // so .A.B becomes one FieldNode {"A", "B"}; after a parenthesized pipeline or a function name
  // they form a ChainNode.
  std::unique_ptr<Node> Operand() {
    auto node = Term();
    if (!node) return nullptr;
    if (Peek().type == ItemType::kField) {
      auto chain = std::make_unique<ChainNode>(Peek().pos, nullptr);
      while (Peek().type == ItemType::kField) chain->field.emplace_back(Next().val.substr(1));
      switch (node->type) {
        case NodeType::kField: {
          auto* f = static_cast<FieldNode*>(node.get());
          std::vector<std::string> ident = std::move(f->ident);
          for (auto& x : chain->field) ident.push_back(std::move(x));
          return std::make_unique<FieldNode>(chain->pos, std::move(ident));
        }
        case NodeType::kVariable: {
          auto* v = static_cast<VariableNode*>(node.get());
          std::vector<std::string> ident = std::move(v->ident);
          for (auto& x : chain->field) ident.push_back(std::move(x));
          return std::make_unique<VariableNode>(chain->pos, std::move(ident));
        }
        case NodeType::kBool:
        case NodeType::kString:
        case NodeType::kNumber:
        case NodeType::kNil:
        case NodeType::kDot:
          // Literals, nil and a lone dot have no fields to select.
          Errorf("unexpected . after term " + Quote(node->String()));
        default:
          chain->node = std::move(node);
          return chain;
      }
    }
    return node;
  }

  static std::vector<std::string> SplitField(std::string_view s) {
    // ".a.b" -> {"a", "b"}; the lexer gives one field per item, so this
    // sees a single name.
    std::vector<std::string> out;
    size_t i = 1;
    while (i <= s.size()) {
      const size_t j = s.find('.', i);
      const size_t e = j == std::string_view::npos ? s.size() : j;
      out.emplace_back(s.substr(i, e - i));
      i = e + 1;
    }
    return out;
  }

  // Returns null, with the item put back, when no operand starts here; Command then judges that
  // item itself.
  std::unique_ptr<Node> Term() {
    const Item& token = NextNonSpace();
    switch (token.type) {
      case ItemType::kIdentifier: {
        auto id = std::make_unique<IdentifierNode>(token.pos, std::string(token.val));
        const Function* f = nullptr;
        // A function in the request hides a built-in of the same name: builtin stays kNone
        // whenever func is set. The generation is stored along with the pointer so that a later
        // change to the function set can be noticed.
        if (req_.funcs) f = req_.funcs->Find(token.val);
        id->func = f;
        id->builtin = f ? Builtin::kNone : BuiltinByName(token.val);
        id->funcs_generation = req_.funcs_generation;
        if (!f && id->builtin == Builtin::kNone) {
          Errorf("function " + Quote(token.val) + " not defined");
        }
        return id;
      }
      case ItemType::kDot:
        return std::make_unique<DotNode>(token.pos);
      case ItemType::kNil:
        return std::make_unique<NilNode>(token.pos);
      case ItemType::kVariable: {
        const std::string name(token.val);
        if (std::find(ctx_->vars.begin(), ctx_->vars.end(), name) == ctx_->vars.end()) {
          Errorf("undefined variable " + Quote(name));
        }
        return std::make_unique<VariableNode>(token.pos, std::vector<std::string>{name});
      }
      case ItemType::kField:
        return std::make_unique<FieldNode>(token.pos, SplitField(token.val));
      case ItemType::kBool:
        return std::make_unique<BoolNode>(token.pos, token.val == "true");
      case ItemType::kCharConstant:
      case ItemType::kComplex:
      case ItemType::kNumber:
        return Number(token);
      case ItemType::kLeftParen: {
        Enter();
        auto pipe = Pipeline("parenthesized pipeline", ItemType::kRightParen);
        Leave();
        return pipe;
      }
      case ItemType::kString:
      case ItemType::kRawString: {
        std::string s;
        if (!Unquote(token.val, s)) Errorf("invalid syntax");
        return std::make_unique<StringNode>(token.pos, std::string(token.val), std::move(s));
      }
      default:
        Backup();
        return nullptr;
    }
  }

  // Settles a constant's type from its spelling. Examples: 'a' is the int 97, 0x1e the int 30, 1e3
  // the float 1000, and 18446744073709551615 fits only an unsigned integer and is marked overflow.
  std::unique_ptr<Node> Number(const Item& token) {
    const std::string_view text = token.val;
    auto n = std::make_unique<NumberNode>(token.pos, std::string(text));
    if (token.type == ItemType::kCharConstant) {
      size_t pos = 1;
      uint32_t r = 0;
      bool multibyte = false;
      if (!UnquoteChar(text, pos, '\'', r, multibyte)) Errorf("invalid syntax");
      // Just the closing quote may remain after the one character, so 'ab' is rejected here.
      if (text.substr(pos) != "'") Errorf("malformed character constant: " + std::string(text));
      n->value = Value(static_cast<int64_t>(r));
      return n;
    }
    if (token.type == ItemType::kComplex || text.ends_with('i')) {
      // There is no complex value to hold it.
      Errorf("illegal number syntax: " + Quote(text));
    }
    uint64_t u = 0;
    int64_t i = 0;
    const bool is_uint = ParseUint0(text, u);
    const bool is_int = ParseInt0(text, i);
    // In a hex integer 'e' is a digit, not an exponent. Without this test 0x1e would count as
    // float syntax and become a float64.
    const bool hex_int = text.size() >= 2 && text[0] == '0' && (text[1] | 0x20) == 'x' &&
                         text.find_first_of("pP") == std::string_view::npos;
    const bool float_syntax = !hex_int && text.find_first_of(".eEpP") != std::string_view::npos;
    double f = 0;
    bool is_float = false;
    if (is_int) {
      f = static_cast<double>(i);
      is_float = true;
    } else if (is_uint) {
      f = static_cast<double>(u);
      is_float = true;
    } else if (ParseFloat64(text, f)) {
      // Digits with no point or exponent that parse only as a float are an integer too large even
      // for uint64, for example 99999999999999999999.
      if (text.find_first_of(".eEpP") == std::string_view::npos) {
        Errorf("integer overflow: " + std::string(text));
      }
      is_float = true;
    }
    if (!is_int && !is_uint && !is_float) Errorf("illegal number syntax: " + Quote(text));
    // is_float is also true for integers, so the spelling decides: a point or exponent gives a
    // float64, otherwise the value is an int if it fits.
    if (is_float && float_syntax) {
      n->value = Value(f);
    } else if (is_int) {
      n->value = Value(i);
    } else {
      n->overflow = true;
    }
    return n;
  }

  const ParseRequest& req_;
  const std::vector<Item>& items_;
  std::shared_ptr<const std::string> text_;
  size_t idx_ = 0;
  int last_line_ = 1;
  int depth_ = 0;
  Context* ctx_ = nullptr;
  std::map<std::string, std::unique_ptr<Tree>> trees_;
};

}  // namespace

// Decodes a double-quoted or backquoted literal, quotes included; single quotes are refused. out
// is cleared first and may hold a partial result on failure.
bool Unquote(std::string_view quoted, std::string& out) {
  out.clear();
  // A lone quote character would otherwise pass as both the opening and the closing one.
  if (quoted.size() < 2) return false;
  const char q = quoted.front();
  if (q != quoted.back()) return false;
  std::string_view in = quoted.substr(1, quoted.size() - 2);
  if (q == '`') {
    if (in.find('`') != std::string_view::npos) return false;
    for (char c : in) {
      // Go drops carriage returns from raw strings, so CRLF and LF sources give the same value.
      if (c != '\r') out += c;
    }
    return true;
  }
  if (q != '"') return false;
  size_t pos = 0;
  while (pos < in.size()) {
    if (in[pos] == '\n') return false;
    uint32_t r = 0;
    bool multibyte = false;
    if (!UnquoteChar(in, pos, '"', r, multibyte)) return false;
    if (r < 0x80 || !multibyte) {
      out += static_cast<char>(r);
    } else {
      AppendRune(out, r);
    }
  }
  return true;
}

// Lexer errors come back the same way as parse errors, since they are items that the Parser meets
// in order. Other exceptions are not caught here.
Result<std::map<std::string, std::unique_ptr<Tree>>> ParseTrees(const ParseRequest& request) {
  LexOptions options;
  if (request.funcs) {
    // When the request has a function named "break" or "continue", the word must reach Term as an
    // identifier, so the lexer is told not to treat it as a keyword.
    options.break_ok = request.funcs->Find("break") == nullptr;
    options.continue_ok = request.funcs->Find("continue") == nullptr;
  }
  Lexer lexer(request.text, request.left, request.right, options);
  try {
    Parser parser(request, lexer.items());
    return parser.Run();
  } catch (const ParseFailure& f) {
    return std::unexpected(Error(f.text));
  }
}

}  // namespace nuvra::texttemplate
