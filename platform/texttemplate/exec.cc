/*
 * Executes a parsed text template against a data value and appends the result to a string, with
 * semantics taken from Go's templates. ExecuteTree builds one Executor per call; its Walk descends
 * the node tree, copies text to the output and evaluates pipelines into Val references, which are
 * then printed, tested, ranged over or passed to functions. Variables live on a stack that blocks
 * cut back when they end, while a called template gets a stack of its own. Failures are thrown as
 * ExecFailure, prefixed with the position of the node last recorded by At, and ExecuteTree turns
 * them into a returned error. Work is counted against a budget throughout, and exceeding it ends
 * the execution in the same way.
 */
#include "platform/texttemplate/exec.h"

#include <charconv>
#include <exception>
#include <span>
#include <utility>
#include <vector>

#include "base/format.h"
#include "platform/texttemplate/parse.h"

namespace nuvra::texttemplate {
namespace {

// These constants have static storage, so a Val can point at them without owning anything.
const Value kNull;
const Value kTrue(true);
const Value kFalse(false);
// Marks "no final argument" (Go's missingVal): distinct from every value.
const Value kMissingMarker;

// Val is what the executor passes around: a reference to a value in the
// data, in the parse tree or in a result that a function made (kept alive
// by keep). Go's executor distinguishes three states that a dynamic value
// alone cannot: an invalid value (an absent key, printed "<no value>"), a
// value read out of a container, which Go holds as interface{} (a null one
// is a nil interface), and a plain value.
struct Val {
  // Null means an invalid value. Without keep this is a borrowed pointer, so the data or tree it
  // points into must outlive the Val.
  const Value* p = nullptr;
  // Set only for values made during execution. It may own a whole container while p points at one
  // element inside it.
  std::shared_ptr<const Value> keep;
  // True for a value held as an interface. It matters mostly for nulls: with the flag set,
  // Concrete turns a null into an invalid value; without it, the null stays a valid value.
  bool iface = false;

  static Val Ref(const Value& v, bool inContainer = false) {
    Val r;
    r.p = &v;
    r.iface = inContainer;
    return r;
  }
  // An element of container (which owner keeps alive, when set).
  static Val Element(const Value& v, const Val& container) {
    Val r;
    r.p = &v;
    r.iface = true;
    // The aliasing constructor shares ownership of the whole container but points at the element.
    // An element of a function's result therefore stays alive after the Val for the container is
    // gone. An element of borrowed data is borrowed too.
    if (container.keep) r.keep = std::shared_ptr<const Value>(container.keep, &v);
    return r;
  }
  static Val Owned(Value v) {
    Val r;
    // Read before the move below, which may leave v changed.
    const bool null = v.IsNull();
    r.keep = std::make_shared<const Value>(std::move(v));
    r.p = r.keep.get();
    r.iface = null;  // a function returning nil returns a nil interface
    return r;
  }
  static Val Bool(bool b) { return Ref(b ? kTrue : kFalse); }
  // Range indexes and lengths are mostly small: those need no allocation.
  static Val Int(int64_t i) {
    // Built once and not resized afterwards, so references to its elements stay good. It covers 0
    // to 1023: Int(1023) points into the table, Int(1024) allocates.
    static const std::vector<Value> kSmall = [] {
      std::vector<Value> v;
      for (int64_t n = 0; n < 1024; ++n) v.emplace_back(n);
      return v;
    }();
    if (i >= 0 && i < static_cast<int64_t>(kSmall.size())) return Ref(kSmall[i]);
    return Owned(Value(i));
  }
  // The marker is recognised by its address, not its content. Its pointer is not null, so valid()
  // is true for it as well; test missing() where a final argument may be absent.
  static Val Missing() { return Ref(kMissingMarker); }

  bool valid() const { return p != nullptr; }
  bool missing() const { return p == &kMissingMarker; }
  // Go's indirectInterface: a nil interface becomes invalid.
  Val Concrete() const {
    // Only a null that came through an interface becomes invalid. A null without the flag, such as
    // the one Validate supplies for an absent argument, stays valid.
    if (!p || (iface && p->IsNull())) return Val{};
    Val r = *this;
    r.iface = false;
    return r;
  }
  // Does in place what Concrete does on a copy, and lets go of the owner when the value turns out
  // to be null.
  void MakeConcrete() {
    if (iface) {
      iface = false;
      if (p && p->IsNull()) {
        p = nullptr;
        keep.reset();
      }
    }
  }
  // Needs a valid Val unless iface is set, because p is dereferenced.
  std::string TypeName() const { return iface ? "interface {}" : p->TypeName(); }
};

// Truth as if, with, and, or and not see it: absent and null values, false, zero and empty
// strings, lists or maps count as false.
bool Truth(const Val& v) {
  if (!v.valid()) return false;
  const Value& x = *v.p;
  switch (x.kind()) {
    case Value::Kind::kNull:
      return false;
    case Value::Kind::kBool:
      return x.AsBool();
    case Value::Kind::kInt:
      return x.AsInt() != 0;
    case Value::Kind::kFloat:
      return x.AsFloat() != 0;
    default:
      return x.size() > 0;
  }
}

// Not derived from std::exception, so it stays apart from the exceptions that CallFunction turns
// into ordinary function errors.
struct ExecFailure {
  Error error;
};

// The kind of parameter a function declares, which decides how an argument
// is checked and converted (Go: reflect.Value, interface{} or string).
enum class Param { kReflect, kAny, kString };

// For a variadic function params is the minimum number of arguments; otherwise it is the exact
// number. A piped value counts as an argument in both cases.
struct Signature {
  int params;
  bool variadic;
};

Signature BuiltinSignature(Builtin b) {
  switch (b) {
    case Builtin::kNot:
    case Builtin::kLen:
      return {1, false};
    case Builtin::kNe:
    case Builtin::kLt:
    case Builtin::kLe:
    case Builtin::kGt:
    case Builtin::kGe:
      return {2, false};
    case Builtin::kPrint:
    case Builtin::kPrintln:
    case Builtin::kHTML:
    case Builtin::kJS:
    case Builtin::kURLQuery:
      return {0, true};
    // The remaining built-ins need a first operand and accept more, as in index, slice, eq or
    // printf. One operand passes this check even for eq, which then reports the missing one
    // itself.
    default:
      return {1, true};
  }
}

// The choice decides what happens to an absent value: kReflect hands it on as invalid so that the
// built-in can tell it from null, kAny replaces it with null, and kString refuses it.
Param BuiltinParam(Builtin b, size_t i) {
  switch (b) {
    case Builtin::kPrintf:
      // CallBuiltin reads the format with AsString without checking the kind, and relies on this.
      return i == 0 ? Param::kString : Param::kAny;
    case Builtin::kPrint:
    case Builtin::kPrintln:
    case Builtin::kHTML:
    case Builtin::kJS:
    case Builtin::kURLQuery:
      return Param::kAny;
    default:
      return Param::kReflect;
  }
}

// Tells the caller of Walk how a node ended. Lists and branches pass break and continue upwards
// until the enclosing range body has returned to WalkRange.
enum class Flow { kNormal, kBreak, kContinue };

// Holds the state of one execution. After a failure is thrown the tree, variables and depth are
// not put back, so an Executor must not be used again.
class Executor {
 public:
  Executor(const Set& set, std::string& out) : set_(set), out_(out) {}

  void Run(const Tree* tree, const Value& data) {
    tree_ = tree;
    // Null data becomes an invalid root, so printing the dot gives "<no value>". Other data is
    // borrowed and must stay alive and unchanged during the run.
    const Val root = data.IsNull() ? Val{} : Val::Ref(data);
    vars_.push_back({"$", root});
    Walk(root, tree->root.get());
  }

 private:
  struct Var {
    // A view of the name stored in the parse tree (or of the literal "$"), which is valid as long
    // as the tree is.
    std::string_view name;
    Val value;
  };

  // ---- errors ----

  [[noreturn]] void Fail(Error cause, const std::string& contextText) {
    throw ExecFailure{Error::Wrap(cause, Prefix() + contextText)};
  }

  // Builds the location part of an error from the current tree and node. Lines count from 1 and
  // columns from 0.
  std::string Prefix() const {
    const std::string& name = tree_->name;
    if (node_ == nullptr) return "template: " + name + ": ";
    const std::string& text = *tree_->text;
    const size_t pos = std::min(node_->pos, text.size());
    // The search starts before pos, so a newline at pos itself does not count as the start of a
    // new line. When pos is 0 the result is ignored below.
    const size_t nl = text.rfind('\n', pos == 0 ? std::string::npos : pos - 1);
    size_t col = pos;
    int line = 1;
    if (pos > 0 && nl != std::string::npos) {
      col = pos - (nl + 1);
      for (size_t i = 0; i < pos; ++i) line += text[i] == '\n';
    }
    return Sprintf("template: %s:%d:%d: executing %q at <%s>: ", tree_->parse_name, line, col, name,
                   node_->String());
  }

  [[noreturn]] void Errorf(const std::string& msg) { throw ExecFailure{Error(Prefix() + msg)}; }

  // Sets the node that later errors name. Evaluating a child moves it, so code that reports an
  // error about the parent afterwards has to call this again.
  void At(const Node* n) { node_ = n; }

  // Charges work against the set's budget; past it the execution fails.
  void Spend(uint64_t steps) {
    work_ += steps;
    if (work_ > set_.budget) {
      Errorf(
          Sprintf("execution stopped: the template needs more than %d steps of work", set_.budget));
    }
  }
  // The division rounds down, so a text shorter than kBytesPerStep costs nothing here; the step
  // for its node is charged separately in Walk.
  void SpendBytes(size_t bytes) { Spend(bytes / kBytesPerStep); }

  // What a function pays for a value it is given or returns: its text and,
  // for lists and maps, every entry (keys' text included) all the way down,
  // since a function may read all of it. A large text kept in a variable
  // would otherwise be read again and again at the price of one step. The
  // walk ends once it has found more than the budget left, so measuring
  // never costs more than the work it stands for.
  void SpendValue(const Value& v, uint64_t bytesPerStep) {
    if (v.IsString()) return Spend(v.AsString().size() / bytesPerStep);
    // Numbers, booleans and null cost nothing beyond the step already paid for the command.
    if (!v.IsList() && !v.IsMap()) return;
    // Cannot wrap around: Spend throws as soon as work_ passes the budget, so work_ is at most the
    // budget here.
    const uint64_t left = set_.budget - work_;
    uint64_t entries = 0;
    uint64_t bytes = 0;
    auto over = [&] { return entries + bytes / bytesPerStep > left; };
    // An explicit stack instead of recursion, so deeply nested data does not use up the call
    // stack.
    std::vector<const Value*> todo{&v};
    while (!todo.empty() && !over()) {
      const Value& x = *todo.back();
      todo.pop_back();
      if (x.IsString()) {
        bytes += x.AsString().size();
      } else if (x.IsList()) {
        entries += x.AsList().size();
        // Checked before the children are pushed; otherwise one huge list would fill the stack of
        // pending values although its length alone already exceeds the budget.
        if (over()) break;
        for (const Value& e : x.AsList()) todo.push_back(&e);
      } else if (x.IsMap()) {
        entries += x.AsMap().size();
        if (over()) break;
        for (const auto& [k, e] : x.AsMap()) {
          bytes += k.size();
          todo.push_back(&e);
        }
      }
    }
    // If the walk stopped early, the total is already larger than what was left, so this call
    // throws.
    Spend(entries + bytes / bytesPerStep);
  }

  // Guards recursion that depth_ does not count, such as nested blocks and parenthesised
  // pipelines, and gives the same message as too many nested template calls.
  void CheckStack() {
    if (StackLow()) Errorf(Sprintf("exceeded maximum template depth (%d)", kMaxExecDepth));
  }

  // ---- variables ----

  const Val& VarValue(std::string_view name) {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].name == name) return vars_[i].value;
    }
    Errorf("undefined variable: " + std::string(name));
  }

  // Changes the innermost variable of that name where it stands. An assignment inside a block
  // therefore remains visible after the block ends, unlike a declaration.
  void SetVar(std::string_view name, Val v) {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].name == name) {
        vars_[i].value = std::move(v);
        return;
      }
    }
    Errorf("undefined variable: " + std::string(name));
  }

  // n counts from the top of the stack, starting at 1 for the variable pushed last. There must be
  // at least n variables.
  void SetTopVar(size_t n, Val v) { vars_[vars_.size() - n].value = std::move(v); }

  // ---- walking ----

  Flow Walk(const Val& dot, const Node* node) {
    At(node);
    // Charged for every node, so a loop whose body prints nothing still uses up the budget.
    Spend(1);
    switch (node->type) {
      case NodeType::kAction: {
        const auto* a = static_cast<const ActionNode*>(node);
        Val v = EvalPipeline(dot, a->pipe.get());
        // A pipeline that declares or assigns a variable prints nothing.
        if (a->pipe->decl.empty()) PrintValue(node, v);
        return Flow::kNormal;
      }
      case NodeType::kBreak:
        return Flow::kBreak;
      case NodeType::kContinue:
        return Flow::kContinue;
      case NodeType::kIf:
      case NodeType::kWith:
        return WalkIfOrWith(dot, static_cast<const BranchNode*>(node));
      case NodeType::kList:
        for (const auto& n : static_cast<const ListNode*>(node)->nodes) {
          const Flow f = Walk(dot, n.get());
          // Leaves the rest of the list unexecuted and lets the enclosing block decide what the
          // break or continue means.
          if (f != Flow::kNormal) return f;
        }
        return Flow::kNormal;
      case NodeType::kRange:
        WalkRange(dot, static_cast<const BranchNode*>(node));
        return Flow::kNormal;
      case NodeType::kTemplate:
        WalkTemplate(dot, static_cast<const TemplateNode*>(node));
        return Flow::kNormal;
      case NodeType::kText: {
        const std::string& text = static_cast<const TextNode*>(node)->text;
        // Paid before the text is appended, so a text that would exceed the budget is not written.
        SpendBytes(text.size());
        out_ += text;
        return Flow::kNormal;
      }
      default:
        Errorf("unknown node: " + node->String());
    }
  }

  Flow WalkIfOrWith(const Val& dot, const BranchNode* n) {
    CheckStack();
    // Taken before the pipeline runs, so a variable declared in the condition can be used in both
    // branches and is dropped after them.
    const size_t mark = vars_.size();
    Val v = EvalPipeline(dot, n->pipe.get());
    Flow f = Flow::kNormal;
    if (Truth(v.Concrete())) {
      // Only the taken branch of a with gets the value as its dot. An if, and the else branch of
      // either, keep the outer dot.
      f = Walk(n->type == NodeType::kWith ? v : dot, n->list.get());
    } else if (n->else_list) {
      f = Walk(dot, n->else_list.get());
    }
    // Also reached when a branch ended with break or continue, since these are return values and
    // not exceptions.
    vars_.resize(mark);
    return f;
  }

  void WalkRange(const Val& dot, const BranchNode* r) {
    CheckStack();
    At(r);
    // Two marks are needed: outer lies below the loop variables and mark just above them. Each
    // iteration cuts back to mark, which keeps the loop variables, and the end of the range cuts
    // back to outer.
    const size_t outer = vars_.size();
    // Keeping a copy here holds on to the container even if the body assigns something else to the
    // variable it came from.
    const Val val = EvalPipeline(dot, r->pipe.get());
    const size_t mark = vars_.size();
    const auto& decl = r->pipe->decl;
    bool stop = false;
    // Runs the body for one element. The index comes as a function because making it can cost an
    // allocation, and it is called only when two variables are declared.
    auto one = [&](auto&& index, const Val& elem) {
      Spend(1);
      if (!decl.empty()) {
        if (r->pipe->is_assign) {
          if (decl.size() > 1) {
            // With two variables the first takes the index or key and the second the element; a
            // single variable takes the element.
            SetVar(decl[0]->ident[0], index());
          } else {
            SetVar(decl[0]->ident[0], elem);
          }
        } else {
          // EvalPipeline has already pushed the loop variables, in declaration order and holding
          // the whole container. The element's variable is therefore on top, and the index, if
          // there is one, is second from the top.
          SetTopVar(1, elem);
        }
      }
      if (decl.size() > 1) {
        if (r->pipe->is_assign) {
          SetVar(decl[1]->ident[0], elem);
        } else {
          SetTopVar(2, index());
        }
      }
      const Flow f = Walk(elem, r->list.get());
      // Removes what the body declared, so variables do not pile up from one iteration to the
      // next.
      vars_.resize(mark);
      // A continue needs no action, as the body has already returned early and the next iteration
      // follows.
      if (f == Flow::kBreak) stop = true;
    };
    bool iterated = false;
    // An absent value and a null are both treated as empty, so they lead to the else list and not
    // to an error.
    if (val.valid()) {
      const Value& v = *val.p;
      switch (v.kind()) {
        case Value::Kind::kList: {
          const auto& list = v.AsList();
          for (size_t i = 0; i < list.size() && !stop; ++i) {
            iterated = true;
            one([i] { return Val::Int(static_cast<int64_t>(i)); }, Val::Element(list[i], val));
          }
          break;
        }
        case Value::Kind::kMap:
          for (const auto& [k, e] : v.AsMap()) {
            if (stop) break;
            iterated = true;
            // The key is copied into a new value, while the element is only referenced.
            one([&k] { return Val::Owned(Value(k)); }, Val::Element(e, val));
          }
          break;
        case Value::Kind::kNull:
          break;
        default:
          Errorf("range can't iterate over " + v.String());
      }
    }
    // Depends on whether the body ran at all, so a break in the first iteration does not lead
    // here. The dot is the outer one.
    if (!iterated && r->else_list) Walk(dot, r->else_list.get());
    vars_.resize(outer);
  }

  void WalkTemplate(const Val& dot, const TemplateNode* t) {
    At(t);
    // Looked up by name on each call, so a template may call one defined later in the set, or
    // itself.
    auto it = set_.trees.find(t->name);
    if (it == set_.trees.end()) Errorf("template " + Quote(t->name) + " not defined");
    if (depth_ == kMaxExecDepth) {
      Errorf(Sprintf("exceeded maximum template depth (%d)", kMaxExecDepth));
    }
    CheckStack();
    // Must come before the exchanges below, because the argument is evaluated with the caller's
    // variables. A call without an argument gives the new template an invalid dot.
    Val new_dot = EvalPipeline(dot, t->pipe.get());
    const Tree* saved_tree = std::exchange(tree_, it->second.get());
    // The called template starts with only "$", bound to its own dot, and cannot see or change the
    // caller's variables.
    std::vector<Var> saved_vars = std::exchange(vars_, {});
    vars_.push_back({"$", new_dot});
    ++depth_;
    // The returned Flow is dropped, so a break inside the called template does not end a loop of
    // the caller.
    Walk(new_dot, tree_->root.get());
    --depth_;
    vars_ = std::move(saved_vars);
    tree_ = saved_tree;
  }

  // ---- evaluation ----

  Val EvalPipeline(const Val& dot, const PipeNode* pipe) {
    // Happens for a template call that passes no argument.
    if (pipe == nullptr) return Val{};
    CheckStack();
    At(pipe);
    Val value = Val::Missing();
    for (const auto& cmd : pipe->cmds) {
      value = EvalCommand(dot, cmd.get(), value);
      // A null read from a container turns invalid here. The next command therefore sees an absent
      // value, and printing it gives "<no value>".
      value.MakeConcrete();
    }
    // Binding comes after evaluation, so in "$x := $x" the right side still reads the outer
    // variable. With two variables both get the same value, and WalkRange then overwrites them.
    for (const auto& v : pipe->decl) {
      if (pipe->is_assign) {
        SetVar(v->ident[0], value);
      } else {
        vars_.push_back({v->ident[0], value});
      }
    }
    return value;
  }

  // args includes the command's own first word, so a size of 1 means no arguments. It must not be
  // empty, as args[0] is used in the message.
  void NotAFunction(std::span<const std::unique_ptr<Node>> args, const Val& final) {
    if (args.size() > 1 || !final.missing()) {
      Errorf("can't give argument to non-function " + args[0]->String());
    }
  }

  // Chooses by the first word. Kinds that check their arguments in their own way are handled
  // first; what remains takes none, so one check covers the second switch.
  Val EvalCommand(const Val& dot, const CommandNode* cmd, const Val& final) {
    Spend(1);
    const Node* first = cmd->args[0].get();
    switch (first->type) {
      case NodeType::kField:
        // The size counts the field itself, so 1 means that no arguments follow.
        return EvalFieldNode(dot, static_cast<const FieldNode*>(first), cmd->args.size(), final);
      case NodeType::kChain:
        return EvalChainNode(dot, static_cast<const ChainNode*>(first), cmd->args.size(), final);
      case NodeType::kIdentifier:
        return EvalFunction(dot, static_cast<const IdentifierNode*>(first), cmd,
                            std::span(cmd->args).subspan(1), final);
      case NodeType::kPipe:
        NotAFunction(cmd->args, final);
        return EvalPipeline(dot, static_cast<const PipeNode*>(first));
      case NodeType::kVariable:
        return EvalVariableNode(static_cast<const VariableNode*>(first), cmd->args, final);
      default:
        break;
    }
    At(first);
    NotAFunction(cmd->args, final);
    switch (first->type) {
      case NodeType::kBool:
        // Constants are referenced in the parse tree, so evaluating one allocates nothing.
        return Val::Ref(static_cast<const BoolNode*>(first)->value);
      case NodeType::kDot:
        return dot;
      case NodeType::kNil:
        Errorf("nil is not a command");
      case NodeType::kNumber:
        return IdealConstant(static_cast<const NumberNode*>(first));
      case NodeType::kString:
        return Val::Ref(static_cast<const StringNode*>(first)->value);
      default:
        Errorf("can't evaluate command " + Quote(first->String()));
    }
  }

  Val IdealConstant(const NumberNode* n) {
    At(n);
    // An integer that is too large is reported when it is evaluated, so one in a branch that is
    // not taken does no harm.
    if (n->overflow) Errorf(n->text + " overflows int");
    return Val::Ref(n->value);
  }

  Val EvalFieldNode(const Val& dot, const FieldNode* field, size_t nargs, const Val& final) {
    At(field);
    return EvalFieldChain(dot, field->ident, nargs, final);
  }

  Val EvalChainNode(const Val& dot, const ChainNode* chain, size_t nargs, const Val& final) {
    At(chain);
    // Tested first because EvalArg would turn a literal nil into an invalid value, and the field
    // access would then look like one on an absent key.
    if (chain->node->type == NodeType::kNil) {
      Errorf("indirection through explicit nil in " + chain->String());
    }
    // Without a parameter kind the value comes back unconverted, as the fields still have to be
    // read from it.
    Val pipe = EvalArg(dot, std::nullopt, chain->node.get());
    return EvalFieldChain(pipe, chain->field, nargs, final);
  }

  Val EvalVariableNode(const VariableNode* v, std::span<const std::unique_ptr<Node>> args,
                       const Val& final) {
    At(v);
    const Val& value = VarValue(v->ident[0]);
    if (v->ident.size() == 1) {
      // EvalArg passes an empty span because a variable used as an argument has no arguments of
      // its own. NotAFunction would index into it.
      if (!args.empty()) NotAFunction(args, final);
      return value;
    }
    // The first identifier is the variable; the rest are fields. For "$x.A.B" the chain is A, B.
    return EvalFieldChain(value, std::span<const std::string>(v->ident).subspan(1), args.size(),
                          final);
  }

  // Walks the fields from receiver; only the last may see arguments.
  Val EvalFieldChain(const Val& receiver, std::span<const std::string> ident, size_t nargs,
                     const Val& final) {
    // ident must not be empty. In ".A.B.C 1" A and B are read without arguments, and only C is
    // told about the 1 and rejects it.
    Val r = receiver;
    for (size_t i = 0; i + 1 < ident.size(); ++i) {
      r = EvalField(ident[i], 0, Val::Missing(), r);
    }
    return EvalField(ident.back(), nargs, final, r);
  }

  // Reads one key of a map. nargs counts the field's own word when it is a command and may be 0
  // otherwise, so only values above 1 mean real arguments.
  Val EvalField(const std::string& name, size_t nargs, const Val& final, const Val& receiver) {
    // Lets absence pass through a chain: with kInvalid, ".a.b" on a map without a gives an absent
    // value and no error.
    if (!receiver.valid()) {
      if (set_.missing_key == MissingKey::kError) {
        Errorf("nil data; no entry for key " + Quote(name));
      }
      return Val{};
    }
    const Value& v = *receiver.p;
    if (v.IsNull()) Errorf("nil pointer evaluating " + receiver.TypeName() + "." + name);
    if (v.IsMap()) {
      // Maps have no methods, so arguments are refused even when the key exists.
      if (nargs > 1 || !final.missing()) Errorf(name + " is not a method but has arguments");
      if (const Value* e = v.Find(name)) return Val::Element(*e, receiver);
      switch (set_.missing_key) {
        case MissingKey::kInvalid:
          return Val{};
        case MissingKey::kZero:
          // A null interface and not an invalid value. Printed alone it still becomes "<no
          // value>", but reading another field from it fails with the nil pointer error above.
          return Val::Ref(kNull, true);
        case MissingKey::kError:
          Errorf("map has no entry for key " + Quote(name));
      }
    }
    Errorf("can't evaluate field " + name + " in type " + receiver.TypeName());
  }

  // Checks and converts an argument for a parameter (Go's validateType).
  Val Validate(Val v, std::optional<Param> param) {
    if (!param) return v;
    switch (*param) {
      case Param::kReflect:
        return v;
      case Param::kAny:
        // Built without the interface flag, so that it stays a valid null and reaches the function
        // as one.
        if (!v.valid()) return Val::Ref(kNull);
        return v;
      case Param::kString:
        if (!v.valid()) Errorf("invalid value; expected string");
        if (v.p->IsString()) return v;
        // Names the actual type for a value read from a container, but "interface {}" if that
        // value is null.
        Errorf("wrong type for value; expected string; got " +
               (v.iface && !v.p->IsNull() ? v.p->TypeName() : v.TypeName()));
    }
    return v;
  }

  // Evaluates one argument. Dynamic kinds are evaluated first and then checked by Validate;
  // constants are checked against the parameter kind directly.
  Val EvalArg(const Val& dot, std::optional<Param> param, const Node* n) {
    At(n);
    switch (n->type) {
      case NodeType::kDot:
        return Validate(dot, param);
      case NodeType::kNil:
        // A literal nil follows the same rules as an absent value: invalid for kReflect, null for
        // kAny, an error for kString.
        if (!param || *param == Param::kReflect) return Val{};
        if (*param == Param::kAny) return Val::Ref(kNull);
        Errorf("cannot assign nil to string");
      case NodeType::kField: {
        const auto* f = static_cast<const FieldNode*>(n);
        return Validate(EvalFieldNode(dot, f, 1, Val::Missing()), param);
      }
      case NodeType::kVariable:
        return Validate(EvalVariableNode(static_cast<const VariableNode*>(n), {}, Val::Missing()),
                        param);
      case NodeType::kPipe:
        return Validate(EvalPipeline(dot, static_cast<const PipeNode*>(n)), param);
      case NodeType::kIdentifier: {
        const auto* id = static_cast<const IdentifierNode*>(n);
        // A function name used as an argument is called with no arguments, and the identifier
        // itself serves as the node for errors.
        return Validate(EvalFunction(dot, id, id, {}, Val::Missing()), param);
      }
      case NodeType::kChain:
        return Validate(EvalChainNode(dot, static_cast<const ChainNode*>(n), 0, Val::Missing()),
                        param);
      default:
        break;
    }
    if (param && *param == Param::kString) {
      // Of the constants only a string literal fits; a number is not converted, so printf with 5
      // as its format fails.
      if (n->type == NodeType::kString) return Val::Ref(static_cast<const StringNode*>(n)->value);
      Errorf("expected string; found " + n->String());
    }
    switch (n->type) {
      case NodeType::kBool:
        return Val::Ref(static_cast<const BoolNode*>(n)->value);
      case NodeType::kNumber:
        return IdealConstant(static_cast<const NumberNode*>(n));
      case NodeType::kString:
        return Val::Ref(static_cast<const StringNode*>(n)->value);
      default:
        Errorf("can't handle assignment of " + n->String() + " to empty interface argument");
    }
  }

  Val EvalFunction(const Val& dot, const IdentifierNode* id, const Node* cmd,
                   std::span<const std::unique_ptr<Node>> args, const Val& final) {
    At(id);
    const Function* fn = id->func;
    Builtin builtin = id->builtin;
    // The function found earlier is used only while the set's functions have the same generation.
    // Otherwise the name is looked up again, and a registered function takes precedence over a
    // built-in of that name.
    if (id->funcs_generation != set_.funcs_generation) {
      fn = set_.funcs.Find(id->ident);
      builtin = fn ? Builtin::kNone : BuiltinByName(id->ident);
    }
    if (!fn && builtin == Builtin::kNone) Errorf(Quote(id->ident) + " is not a defined function");
    return EvalCall(dot, fn, builtin, cmd, id->ident, args, final);
  }

  Val EvalCall(const Val& dot, const Function* fn, Builtin builtin, const Node* node,
               const std::string& name, std::span<const std::unique_ptr<Node>> args,
               const Val& final) {
    const Signature sig = fn ? Signature{fn->params, fn->variadic} : BuiltinSignature(builtin);
    auto param = [&](size_t i) { return fn ? Param::kAny : BuiltinParam(builtin, i); };
    // In a pipeline such as "x" | printf "%s" there is one written argument and one piped, so this
    // is 2.
    const size_t num_in = args.size() + (final.missing() ? 0 : 1);
    const auto fixed = static_cast<size_t>(sig.params);
    if (sig.variadic) {
      if (num_in < fixed) {
        Errorf(Sprintf("wrong number of args for %s: want at least %d got %d", name, sig.params,
                       args.size()));
      }
    } else if (num_in != fixed) {
      Errorf(Sprintf("wrong number of args for %s: want %d got %d", name, sig.params, num_in));
    }

    // Handled before the arguments are evaluated, because later ones must stay unevaluated once
    // the result is known.
    if (builtin == Builtin::kAnd || builtin == Builtin::kOr) {
      const bool want = builtin == Builtin::kOr;
      Val v;
      for (const auto& a : args) {
        v = EvalArg(dot, Param::kReflect, a.get());
        // The deciding operand itself is returned, not a boolean: "or 0 5 .X" gives 5 and "and 1 0
        // .X" gives 0, both without reading .X.
        if (Truth(v.Concrete()) == want) return v;
      }
      // If nothing written decided, the last operand is the result. The piped value counts as the
      // last one and needs no test.
      if (!final.missing()) v = final;
      return v;
    }

    std::vector<Val> argv;
    argv.reserve(num_in);
    for (size_t i = 0; i < args.size(); ++i) argv.push_back(EvalArg(dot, param(i), args[i].get()));
    // The piped value always takes the last position and is checked for the parameter there.
    if (!final.missing()) argv.push_back(Validate(final, param(num_in - 1)));

    // A call costs what it is given, paid before it runs, and what it returns.
    for (const Val& a : argv) {
      if (a.valid()) SpendValue(*a.p, kReadBytesPerStep);
    }
    Val result = fn ? CallFunction(*fn, node, name, argv)
                    : CallBuiltinAt(builtin, node, name, args, final, argv);
    // Results are charged at their own rate, so a function that builds a large value from small
    // arguments still pays for it.
    if (result.valid()) SpendValue(*result.p, kBytesPerStep);
    return result;
  }

  // Bridges the static built-ins, which return errors without a position, to the executor's
  // failures.
  Val CallBuiltinAt(Builtin builtin, const Node* node, const std::string& name,
                    std::span<const std::unique_ptr<Node>> args, const Val& final,
                    const std::vector<Val>& argv) {
    std::string calleeName;
    if (builtin == Builtin::kCall) {
      // Only used in the error text. When the callee was piped in there is no source text for it,
      // so its value is shown.
      calleeName = args.empty() ? (final.valid() ? final.p->String() : "") : args[0]->String();
    }
    Result<Val> r = CallBuiltin(builtin, argv, calleeName);
    if (!r) {
      // Evaluating the arguments has moved the current node to one of them; this points the error
      // back at the whole call.
      At(node);
      Fail(r.error(), "error calling " + name);
    }
    return std::move(*r);
  }

  Val CallFunction(const Function& fn, const Node* node, const std::string& name,
                   const std::vector<Val>& argv) {
    // Up to 8 arguments need no heap allocation. The pointers refer to values held by argv, which
    // must live until the function returns.
    const Value* small[8];
    std::vector<const Value*> big;
    const Value** ptrs = small;
    if (argv.size() > std::size(small)) {
      big.resize(argv.size());
      ptrs = big.data();
    }
    for (size_t i = 0; i < argv.size(); ++i) ptrs[i] = argv[i].valid() ? argv[i].p : &kNull;
    Result<Value> r = std::unexpected(Error("no result"));
    try {
      r = fn.fn(Args(std::span<const Value* const>(ptrs, argv.size())));
    } catch (const std::exception& e) {
      // An exception from a function is reported in the same way as an error that it returns.
      r = std::unexpected(Error(e.what()));
    }
    if (!r) {
      At(node);
      Fail(r.error(), "error calling " + name);
    }
    // The result now belongs to the Val, so values read out of it later can share its ownership.
    return Val::Owned(std::move(*r));
  }

  // ---- printing ----

  void PrintValue(const Node* n, const Val& v) {
    At(n);
    const size_t before = out_.size();
    PrintText(v);
    // The length is known only after printing, so this charge follows the output, unlike the one
    // for plain text.
    SpendBytes(out_.size() - before);
  }

  void PrintText(const Val& v) {
    if (!v.valid()) {
      out_ += "<no value>";
      return;
    }
    const Value& x = *v.p;
    switch (x.kind()) {
      case Value::Kind::kString:
        out_ += x.AsString();
        return;
      case Value::Kind::kInt: {
        // The longest 64-bit integer, the smallest negative one, takes 20 characters, so the
        // conversion always fits.
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, x.AsInt());
        out_.append(buf, res.ptr);
        return;
      }
      case Value::Kind::kBool:
        out_ += x.AsBool() ? "true" : "false";
        return;
      default:
        out_ += ToText(x);
    }
  }

  // ---- built-in functions ----

  static Result<Val> Fails(std::string text) { return std::unexpected(Error(std::move(text))); }

  enum class Kind { kInvalid, kBool, kInt, kFloat, kString };

  // Groups values for comparison. Lists, maps, nulls and absent values all become kInvalid, which
  // Eq then has to tell apart.
  static Kind BasicKind(const Val& v) {
    if (!v.valid()) return Kind::kInvalid;
    switch (v.p->kind()) {
      case Value::Kind::kBool:
        return Kind::kBool;
      case Value::Kind::kInt:
        return Kind::kInt;
      case Value::Kind::kFloat:
        return Kind::kFloat;
      case Value::Kind::kString:
        return Kind::kString;
      default:
        return Kind::kInvalid;
    }
  }

  static bool IsNilVal(const Val& v) { return !v.valid() || v.p->IsNull(); }

  // True if the first value equals at least one of the others, so "eq 2 1 2" is true. It stops at
  // the first match: "eq 1 1 .X" does not compare .X, though a mismatched type before the match is
  // an error.
  static Result<bool> Eq(const Val& a1, std::span<const Val> rest) {
    const Val a = a1.Concrete();
    if (rest.empty()) return std::unexpected(Error("missing argument for comparison"));
    const Kind k1 = BasicKind(a);
    for (const Val& raw : rest) {
      const Val b = raw.Concrete();
      const Kind k2 = BasicKind(b);
      bool truth = false;
      if (k1 != k2) {
        // Integers and floats are not converted into each other, so comparing 1 with 1.0 is an
        // error. If one side is absent the answer is just false.
        if (a.valid() && b.valid()) {
          return std::unexpected(Error("incompatible types for comparison"));
        }
      } else {
        switch (k1) {
          case Kind::kBool:
            truth = a.p->AsBool() == b.p->AsBool();
            break;
          case Kind::kInt:
            truth = a.p->AsInt() == b.p->AsInt();
            break;
          case Kind::kFloat:
            truth = a.p->AsFloat() == b.p->AsFloat();
            break;
          case Kind::kString:
            truth = a.p->AsString() == b.p->AsString();
            break;
          case Kind::kInvalid:
            // Two nils are equal, and a nil differs from a list or map. Two lists or maps cannot
            // be compared and give an error.
            if (IsNilVal(a) || IsNilVal(b)) {
              truth = IsNilVal(a) == IsNilVal(b);
            } else if (a.p->kind() != b.p->kind()) {
              return std::unexpected(Error(Sprintf("non-comparable types %s: %s, %s: %s", *a.p,
                                                   a.p->TypeName(), b.p->TypeName(), *b.p)));
            } else {
              return std::unexpected(
                  Error(Sprintf("non-comparable type %s: %s", *b.p, b.p->TypeName())));
            }
            break;
        }
      }
      if (truth) return true;
    }
    return false;
  }

  static Result<bool> Lt(const Val& a1, const Val& b1) {
    const Val a = a1.Concrete();
    const Kind k1 = BasicKind(a);
    if (k1 == Kind::kInvalid) return std::unexpected(Error("invalid type for comparison"));
    const Val b = b1.Concrete();
    const Kind k2 = BasicKind(b);
    if (k2 == Kind::kInvalid) return std::unexpected(Error("invalid type for comparison"));
    if (k1 != k2) return std::unexpected(Error("incompatible types for comparison"));
    switch (k1) {
      case Kind::kFloat:
        return a.p->AsFloat() < b.p->AsFloat();
      case Kind::kInt:
        return a.p->AsInt() < b.p->AsInt();
      case Kind::kString:
        return a.p->AsString() < b.p->AsString();
      // Booleans get this far because both kinds match, but they have no order.
      default:
        return std::unexpected(Error("invalid type for comparison"));
    }
  }

  static Result<bool> Le(const Val& a, const Val& b) {
    Result<bool> lt = Lt(a, b);
    // An error or a true result from Lt is already the answer; equality is checked only when the
    // first is not smaller.
    if (!lt || *lt) return lt;
    return Eq(a, std::span<const Val>(&b, 1));
  }

  // Go's indexArg: an index into something of length cap.
  static Result<int64_t> IndexArg(const Val& raw, size_t cap) {
    const Val index = raw.Concrete();
    if (!index.valid()) return std::unexpected(Error("cannot index slice/array with nil"));
    if (!index.p->IsInt()) {
      return std::unexpected(Error("cannot index slice/array with type " + index.p->TypeName()));
    }
    const int64_t x = index.p->AsInt();
    // x equal to cap is allowed because a slice may end there; Index rejects it separately. With
    // cap 3, the value 3 passes while 4 and -1 fail.
    if (x < 0 || static_cast<uint64_t>(x) > cap) {
      return std::unexpected(Error(Sprintf("index out of range: %d", x)));
    }
    return x;
  }

  // Applies the indexes one after another, each to the result of the one before, so "index .M "a"
  // 0" reads key a and then its first element. With no indexes the item itself is returned.
  static Result<Val> Index(const Val& item0, std::span<const Val> indexes) {
    Val item = item0.Concrete();
    if (!item.valid()) return Fails("index of untyped nil");
    for (const Val& raw : indexes) {
      // Results of earlier steps come from containers and carry the flag. A null among them cannot
      // be indexed further.
      if (item.iface) {
        if (item.p->IsNull()) return Fails("index of nil pointer");
        item.iface = false;
      }
      const Value& v = *item.p;
      switch (v.kind()) {
        case Value::Kind::kList:
        case Value::Kind::kString: {
          auto x = IndexArg(raw, v.size());
          if (!x) return std::unexpected(x.error());
          if (static_cast<size_t>(*x) == v.size()) {
            return Fails(v.IsList() ? "reflect: slice index out of range"
                                    : "reflect: string index out of range");
          }
          if (v.IsList()) {
            item = Val::Element(v.AsList()[*x], item);
          } else {
            // Indexing a string gives the byte as a number from 0 to 255. The cast to unsigned
            // char keeps bytes above 127 from turning negative.
            item = Val::Owned(
                Value(static_cast<int64_t>(static_cast<unsigned char>(v.AsString()[*x]))));
          }
          break;
        }
        case Value::Kind::kMap: {
          const Val key = raw.Concrete();
          if (!key.valid()) return Fails("value is nil; should be of type string");
          if (!key.p->IsString()) {
            return Fails("value has type " + key.p->TypeName() + "; should be string");
          }
          if (const Value* e = v.Find(key.p->AsString())) {
            item = Val::Element(*e, item);
          } else {
            // An absent key gives a null here whatever missing_key says; that setting applies to
            // field access only.
            item = Val::Ref(kNull, true);
          }
          break;
        }
        default:
          return Fails("can't index item of type " + v.TypeName());
      }
    }
    return item;
  }

  static Result<Val> Slice(const Val& item0, std::span<const Val> indexes) {
    const Val item = item0.Concrete();
    if (!item.valid()) return Fails("slice of untyped nil");
    if (indexes.size() > 3) return Fails(Sprintf("too many slice indexes: %d", indexes.size()));
    const Value& v = *item.p;
    if (v.IsString()) {
      if (indexes.size() == 3) return Fails("cannot 3-index slice a string");
    } else if (!v.IsList()) {
      return Fails("can't slice item of type " + v.TypeName());
    }
    const size_t cap = v.size();
    // Defaults for left-out indexes: from the start to the end. "slice "hello" 2" leaves {2, 5}
    // and gives "llo"; with 1 and 3 it gives "el".
    int64_t idx[3] = {0, static_cast<int64_t>(v.size()), 0};
    for (size_t i = 0; i < indexes.size(); ++i) {
      auto x = IndexArg(indexes[i], cap);
      if (!x) return std::unexpected(x.error());
      idx[i] = *x;
    }
    if (idx[0] > idx[1]) return Fails(Sprintf("invalid slice index: %d > %d", idx[0], idx[1]));
    // The third index is only checked. The result is a new list, so there is no spare capacity for
    // it to limit.
    if (indexes.size() == 3 && idx[1] > idx[2]) {
      return Fails(Sprintf("invalid slice index: %d > %d", idx[1], idx[2]));
    }
    if (v.IsString()) return Val::Owned(Value(v.AsString().substr(idx[0], idx[1] - idx[0])));
    const auto& l = v.AsList();
    return Val::Owned(Value(Value::List(l.begin() + idx[0], l.begin() + idx[1])));
  }

  // Absent values become null. The pointers borrow from argv and are meant to be used at once.
  static std::vector<const Value*> Pointers(std::span<const Val> argv) {
    std::vector<const Value*> ptrs;
    ptrs.reserve(argv.size());
    for (const Val& v : argv) ptrs.push_back(v.valid() ? v.p : &kNull);
    return ptrs;
  }

  // Go's evalArgs for the escapers: one string as it is, else the
  // operands printed, an absent value as "<no value>".
  static std::string EscaperInput(std::span<const Val> argv) {
    if (argv.size() == 1 && argv[0].valid() && argv[0].p->IsString()) return argv[0].p->AsString();
    std::vector<Value> tmp;
    std::vector<const Value*> ptrs;
    // Needed for correctness, not just speed: ptrs holds addresses of elements in tmp, and growing
    // the vector would move them.
    tmp.reserve(argv.size());
    for (const Val& v : argv) {
      // The escapers take kAny parameters, so an absent argument has already become null by now;
      // testing for null is what catches it.
      if (!v.valid() || v.p->IsNull()) {
        tmp.emplace_back("<no value>");
        ptrs.push_back(&tmp.back());
      } else {
        ptrs.push_back(v.p);
      }
    }
    return SprintValues(ptrs);
  }

  // Relies on EvalCall for the argument counts, so the fixed positions read below exist. The
  // operators and and or are handled there and do not arrive here.
  static Result<Val> CallBuiltin(Builtin b, std::span<const Val> argv, const std::string& callee) {
    switch (b) {
      case Builtin::kNot:
        return Val::Bool(!Truth(argv[0].Concrete()));
      case Builtin::kLen: {
        const Val& v = argv[0];
        // The flag is examined without calling Concrete, so a null inside a container and an
        // absent value get different messages.
        if (v.valid() && v.iface && v.p->IsNull()) return Fails("len of nil pointer");
        if (!v.valid()) return Fails("reflect: call of reflect.Value.Type on zero Value");
        const Value& x = *v.p;
        if (x.IsString() || x.IsList() || x.IsMap()) {
          return Val::Int(static_cast<int64_t>(x.size()));
        }
        return Fails("len of type " + x.TypeName());
      }
      case Builtin::kIndex:
        return Index(argv[0], argv.subspan(1));
      case Builtin::kSlice:
        return Slice(argv[0], argv.subspan(1));
      case Builtin::kPrint:
        return Val::Owned(Value(SprintValues(Pointers(argv))));
      case Builtin::kPrintln:
        return Val::Owned(Value(SprintlnValues(Pointers(argv))));
      case Builtin::kPrintf: {
        auto ptrs = Pointers(argv.subspan(1));
        return Val::Owned(Value(SprintfValues(argv[0].p->AsString(), ptrs)));
      }
      case Builtin::kEq: {
        auto r = Eq(argv[0], argv.subspan(1));
        if (!r) return std::unexpected(r.error());
        return Val::Bool(*r);
      }
      case Builtin::kNe: {
        auto r = Eq(argv[0], argv.subspan(1));
        if (!r) return std::unexpected(r.error());
        return Val::Bool(!*r);
      }
      case Builtin::kLt:
      case Builtin::kGe: {
        auto r = Lt(argv[0], argv[1]);
        if (!r) return std::unexpected(r.error());
        // ge is the negation of lt, as gt is of le below: for 3 and 3, Lt is false, so ge is true;
        // Le is true, so gt is false.
        return Val::Bool(b == Builtin::kLt ? *r : !*r);
      }
      case Builtin::kLe:
      case Builtin::kGt: {
        auto r = Le(argv[0], argv[1]);
        if (!r) return std::unexpected(r.error());
        return Val::Bool(b == Builtin::kLe ? *r : !*r);
      }
      case Builtin::kHTML:
        return Val::Owned(Value(HTMLEscapeString(EscaperInput(argv))));
      case Builtin::kJS:
        return Val::Owned(Value(JSEscapeString(EscaperInput(argv))));
      case Builtin::kURLQuery:
        return Val::Owned(Value(QueryEscape(EscaperInput(argv))));
      case Builtin::kCall: {
        const Val fn = argv[0].Concrete();
        if (!fn.valid()) return Fails("call of nil");
        // Data holds no functions, so a call can only fail.
        return Fails("non-function " + callee + " of type " + fn.p->TypeName());
      }
      default:
        return Fails("unknown function");
    }
  }

  const Set& set_;
  std::string& out_;
  // The tree being executed, which supplies the names and text for error positions; WalkTemplate
  // swaps it during a call.
  const Tree* tree_ = nullptr;
  const Node* node_ = nullptr;
  // Holds the variables of the current template only, with "$" at the bottom.
  std::vector<Var> vars_;
  // Counts nested template calls, not nested blocks.
  int depth_ = 0;
  // Shared by all templates called in this execution and not reduced when one returns.
  uint64_t work_ = 0;  // steps spent so far
};

// Unpacks scalars so that format verbs act on plain C++ values; lists and maps are passed on as a
// Value.
FmtArg ToFmtArg(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return FmtArg(nullptr);
    case Value::Kind::kBool:
      return FmtArg(v.AsBool());
    case Value::Kind::kInt:
      // int64_t is a different type from long long on some platforms, so the cast fixes which type
      // FmtArg receives.
      return FmtArg(static_cast<long long>(v.AsInt()));
    case Value::Kind::kFloat:
      return FmtArg(v.AsFloat());
    case Value::Kind::kString:
      return FmtArg(std::string_view(v.AsString()));
    default:
      return FmtArg(v);
  }
}

}  // namespace

std::string SprintValues(std::span<const Value* const> args) {
  std::string out;
  bool prev_string = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const bool is_string = args[i]->IsString();
    // A space goes between two operands only when neither is a string: 1, 2, "a", 3 gives "1 2a3".
    if (i > 0 && !is_string && !prev_string) out += ' ';
    if (is_string) {
      out += args[i]->AsString();
    } else {
      out += ToText(*args[i]);
    }
    prev_string = is_string;
  }
  return out;
}

std::string SprintlnValues(std::span<const Value* const> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // Unlike SprintValues this separates all operands, so 1, 2, "a", 3 gives "1 2 a 3" and a
    // newline.
    if (i > 0) out += ' ';
    out += args[i]->IsString() ? args[i]->AsString() : ToText(*args[i]);
  }
  out += '\n';
  return out;
}

std::string SprintfValues(std::string_view format, std::span<const Value* const> args) {
  std::vector<FmtArg> fa;
  fa.reserve(args.size());
  for (const Value* v : args) fa.push_back(ToFmtArg(*v));
  return SprintfV(format, fa);
}

// Appends to out without clearing it. If the execution fails, the text produced up to that point
// remains there, so a caller that wants all or nothing must discard it.
Status ExecuteTree(const Set& set, const Tree* tree, const std::string& name, std::string& out,
                   const Value& data) {
  if (tree == nullptr || !tree->root) {
    return std::unexpected(
        Error("template: " + name + ": " + Quote(name) + " is an incomplete or empty template"));
  }
  // A new Executor for each call means that the work count starts at zero each time.
  Executor e(set, out);
  try {
    e.Run(tree, data);
  } catch (ExecFailure& f) {
    return std::unexpected(std::move(f.error));
  }
  return {};
}

}  // namespace nuvra::texttemplate
