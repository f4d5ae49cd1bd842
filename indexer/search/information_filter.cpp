// SPDX-License-Identifier: LGPL-2.1-or-later
#include "search/information_filter.h"

#include <vector>

#include "store/store_error.h"
#include "util/glib_ptr.h"

namespace indexer {

// Turns the text of a recording filter into a tree and tests a recording's information against it.
// InformationFilter::parse checks the encoding, then Parser splits the whole text into tokens and
// builds the nodes by recursive descent, checking element and field names against ELEMENTS as it
// goes. matches() later walks the tree with evaluate(), which reports no errors and relies on
// those checks. A blank text has no tree and admits every recording.
enum class Element { TRACK, SOURCE, RECORDING };

struct InformationFilter::Node {
  // OR and AND hold two children, NOT and EXISTS one, and the comparisons none; evaluate() indexes
  // the children without checking. The kind has no default, so whoever makes a node must set it.
  enum class Kind { OR, AND, NOT, EXISTS, EQUAL, NOT_EQUAL, CONTAINS } kind;
  std::vector<std::unique_ptr<Node>> children;
  Element element = Element::RECORDING;  // EXISTS: the element a path names
  std::string field;                     // EQUAL, NOT_EQUAL, CONTAINS
  std::string literal;
};

namespace {

using Node = InformationFilter::Node;

struct ElementFields {
  const char *element;
  Element kind;
  std::vector<const char *> fields;
};

// The names the parser accepts, matched exactly and with case. A field added here also needs a
// branch in field_value(), whose last branch for each element takes any name left over.
const ElementFields ELEMENTS[] = {
  { "Track", Element::TRACK, { "TrackToken", "TrackType", "Description" } },
  { "Source", Element::SOURCE, { "SourceId", "Name", "Location", "Description", "Address" } },
  { "RecordingInformation", Element::RECORDING, { "RecordingToken", "Content", "RecordingStatus" } },
};

std::string
joined (const std::vector<const char *> &names)
{
  std::string out;
  for (const char *n : names)
    out += (out.empty () ? "" : ", ") + std::string (n);
  return out;
}

enum class Tok {
  NAME,
  LITERAL,
  OPEN,
  CLOSE,
  OPEN_BRACKET,
  CLOSE_BRACKET,
  DESCENDANT,
  EQUAL,
  NOT_EQUAL,
  COMMA,
  END
};

struct Token {
  Tok kind;
  std::string text;
  gsize position;  // 1-based character position
};

// A recursive-descent parser over the token list; the first error wins.
class Parser {
public:
  explicit Parser (const std::string &text) : text_ (text) {}

  std::unique_ptr<Node> parse (GError **error)
  {
    // The whole text is split before any grammar is applied, so a bad token late in it is reported
    // ahead of an earlier grammar error: foo "abc fails for the open quote at position 5, not for
    // foo at 1.
    if (!tokenize ()) {
      propagate (error);
      return nullptr;
    }
    std::unique_ptr<Node> root = parse_or (false);
    // parse_or() stops without complaint at a token it cannot use, so //Source[Name="a"] x yields
    // a full tree with x left over at position 20.
    if (root != nullptr && peek ().kind != Tok::END)
      fail_at (peek (), "expected 'and', 'or' or the end");
    if (failed_) {
      propagate (error);
      return nullptr;
    }
    return root;
  }

private:
  // Positions count characters, as the client wrote them, not bytes.
  gsize position_of (gsize byte) const
  {
    // The byte must begin a character, or be the end, in valid UTF-8. In the text "éé" x, quotes
    // included, the x is at byte 7 but is the sixth character, so this gives 6.
    return (gsize) g_utf8_pointer_to_offset (text_.c_str (), text_.c_str () + byte) + 1;
  }

  bool tokenize ()
  {
    gsize i = 0;
    while (i < text_.size ()) {
      char c = text_[i];
      gsize at = position_of (i);
      if (g_ascii_isspace (c)) {
        i++;
      } else if (g_ascii_isalpha (c) || c == '_') {
        gsize start = i;
        while (i < text_.size ()
               && (g_ascii_isalnum (text_[i]) || text_[i] == '_' || text_[i] == '-'
                   || text_[i] == '.'))
          i++;
        tokens_.push_back ({ Tok::NAME, text_.substr (start, i - start), at });
      } else if (c == '"' || c == '\'') {
        // There is no escape: the literal runs to the next quote of the same kind, so "it's" may
        // hold the other kind. Searching by byte cannot hit the middle of a character, since UTF-8
        // uses no ASCII bytes inside longer ones.
        gsize end = text_.find (c, i + 1);
        if (end == std::string::npos)
          return fail (at, "the text literal is not closed");
        tokens_.push_back ({ Tok::LITERAL, text_.substr (i + 1, end - i - 1), at });
        i = end + 1;
      } else if (text_.compare (i, 2, "//") == 0) {
        tokens_.push_back ({ Tok::DESCENDANT, "//", at });
        i += 2;
      } else if (text_.compare (i, 2, "!=") == 0) {
        tokens_.push_back ({ Tok::NOT_EQUAL, "!=", at });
        i += 2;
      } else {
        static const std::pair<char, Tok> singles[] = {
          { '(', Tok::OPEN },          { ')', Tok::CLOSE }, { '[', Tok::OPEN_BRACKET },
          { ']', Tok::CLOSE_BRACKET }, { '=', Tok::EQUAL }, { ',', Tok::COMMA },
        };
        bool known = false;
        for (const auto &[ch, kind] : singles) {
          if (c == ch) {
            tokens_.push_back ({ kind, std::string (1, c), at });
            known = true;
          }
        }
        if (!known) {
          // Outside a literal a non-ASCII character ends up here. It is shown whole, both bytes of
          // é for instance, because its first byte alone would make the message invalid UTF-8.
          gunichar u = g_utf8_get_char_validated (text_.c_str () + i, -1);
          GCharPtr shown (u == (gunichar) -1 || u == (gunichar) -2
                              ? g_strdup ("a byte that is not UTF-8")
                              : g_strdup_printf ("'%.*s'",
                                                 (int) (g_utf8_next_char (text_.c_str () + i)
                                                        - (text_.c_str () + i)),
                                                 text_.c_str () + i));
          return fail (at, std::string (shown.get ()) + " is not supported");
        }
        i++;
      }
    }
    tokens_.push_back ({ Tok::END, "", position_of (text_.size ()) });
    return true;
  }

  const Token &peek () const { return tokens_[next_]; }
  // Stays on the end mark instead of running past it, so peek() has a token at all times. The list
  // no longer grows once parsing starts, so references from both stay valid.
  const Token &take () { return tokens_[next_ < tokens_.size () - 1 ? next_++ : next_]; }
  bool at_name (const char *name) const
  {
    return peek ().kind == Tok::NAME && peek ().text == name;
  }

  bool fail (gsize position, const std::string &why)
  {
    if (!failed_) {
      failed_ = true;
      message_ = "filter: " + why + " at position " + std::to_string (position);
    }
    return false;
  }
  // The null pointer type converts to an empty tree, so a parse method can report and return in
  // one statement. For //Source[Name the message is: filter: expected '=' or '!=', found the end
  // at position 14.
  std::nullptr_t fail_at (const Token &t, const std::string &why)
  {
    std::string seen = t.kind == Tok::END ? "the end" : "'" + t.text + "'";
    fail (t.position, why + ", found " + seen);
    return nullptr;
  }
  bool expect (Tok kind, const char *what)
  {
    if (peek ().kind == kind) {
      take ();
      return true;
    }
    fail_at (peek (), std::string ("expected ") + what);
    return false;
  }
  void propagate (GError **error) const
  {
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_INVALID, "%s", message_.c_str ());
  }

  static std::unique_ptr<Node> combine (Node::Kind kind, std::unique_ptr<Node> left,
                                        std::unique_ptr<Node> right)
  {
    auto n = std::make_unique<Node> ();
    n->kind = kind;
    n->children.push_back (std::move (left));
    n->children.push_back (std::move (right));
    return n;
  }

  // One grammar for both levels: @in_predicate selects the atoms.
  std::unique_ptr<Node> parse_or (bool in_predicate)
  {
    // Taking each operand from parse_and() makes 'and' bind tighter: a or b and c becomes a or (b
    // and c).
    std::unique_ptr<Node> left = parse_and (in_predicate);
    while (left != nullptr && at_name ("or")) {
      take ();
      std::unique_ptr<Node> right = parse_and (in_predicate);
      if (right == nullptr)
        return nullptr;
      left = combine (Node::Kind::OR, std::move (left), std::move (right));
    }
    return left;
  }

  std::unique_ptr<Node> parse_and (bool in_predicate)
  {
    std::unique_ptr<Node> left = in_predicate ? parse_condition () : parse_unary ();
    while (left != nullptr && at_name ("and")) {
      take ();
      std::unique_ptr<Node> right = in_predicate ? parse_condition () : parse_unary ();
      if (right == nullptr)
        return nullptr;
      left = combine (Node::Kind::AND, std::move (left), std::move (right));
    }
    return left;
  }

  // "not (...)" and "(...)" at either level.
  std::unique_ptr<Node> parse_grouping (bool in_predicate)
  {
    // The caller has seen 'not' or '(' as the next token; the branch without 'not' takes it
    // unchecked. Plain parentheses add no node, as the shape of the tree already keeps the
    // grouping.
    bool negate = at_name ("not");
    if (negate) {
      take ();
      if (!expect (Tok::OPEN, "'(' after 'not'"))
        return nullptr;
    } else {
      take ();  // '('
    }
    std::unique_ptr<Node> inner = parse_or (in_predicate);
    if (inner == nullptr || !expect (Tok::CLOSE, "')'"))
      return nullptr;
    if (!negate)
      return inner;
    auto n = std::make_unique<Node> ();
    n->kind = Node::Kind::NOT;
    n->children.push_back (std::move (inner));
    return n;
  }

  std::unique_ptr<Node> parse_unary ()
  {
    if (at_name ("not") || peek ().kind == Tok::OPEN)
      return parse_grouping (false);
    if (at_name ("boolean")) {
      take ();
      if (!expect (Tok::OPEN, "'(' after 'boolean'"))
        return nullptr;
      std::unique_ptr<Node> path = parse_path ();
      if (path == nullptr || !expect (Tok::CLOSE, "')'"))
        return nullptr;
      return path;
    }
    if (peek ().kind == Tok::DESCENDANT)
      return parse_path ();
    if (peek ().kind == Tok::NAME)
      return fail_at (peek (), "this function or name is not supported (supported: boolean(), "
                               "not(), '//Element[...]', and, or)");
    return fail_at (peek (), "expected 'boolean(', 'not(', '(' or '//'");
  }

  std::unique_ptr<Node> parse_path ()
  {
    if (!expect (Tok::DESCENDANT, "'//'"))
      return nullptr;
    const Token &name = peek ();
    const ElementFields *element = nullptr;
    for (const ElementFields &e : ELEMENTS)
      if (name.kind == Tok::NAME && name.text == e.element)
        element = &e;
    if (element == nullptr)
      return fail_at (name, "expected an element: Track, Source or RecordingInformation");
    take ();
    if (!expect (Tok::OPEN_BRACKET, "'[' (a path must end in one predicate)"))
      return nullptr;
    // Must be set before the predicate is parsed, as take_field() reads it. One pointer is enough
    // because a condition cannot contain another path.
    element_ = element;
    std::unique_ptr<Node> cond = parse_or (true);
    if (cond == nullptr || !expect (Tok::CLOSE_BRACKET, "']'"))
      return nullptr;
    auto n = std::make_unique<Node> ();
    n->kind = Node::Kind::EXISTS;
    n->element = element->kind;
    n->children.push_back (std::move (cond));
    return n;
  }

  bool take_field (std::string *field)
  {
    const Token &t = peek ();
    if (t.kind == Tok::NAME) {
      // Only the fields of the enclosing element count: //Track[Name="x"] is refused at position
      // 9, although Source has a Name.
      for (const char *f : element_->fields) {
        if (t.text == f) {
          *field = t.text;
          take ();
          return true;
        }
      }
    }
    fail_at (t, std::string ("expected a field of ") + element_->element + " ("
                    + joined (element_->fields) + ")");
    return false;
  }

  std::unique_ptr<Node> parse_condition ()
  {
    if (at_name ("not") || peek ().kind == Tok::OPEN)
      return parse_grouping (true);
    auto n = std::make_unique<Node> ();
    if (at_name ("contains")) {
      take ();
      n->kind = Node::Kind::CONTAINS;
      if (!expect (Tok::OPEN, "'(' after 'contains'") || !take_field (&n->field)
          || !expect (Tok::COMMA, "','"))
        return nullptr;
      if (peek ().kind != Tok::LITERAL)
        return fail_at (peek (), "expected a text literal");
      n->literal = take ().text;
      if (!expect (Tok::CLOSE, "')'"))
        return nullptr;
      return n;
    }
    // Both = and != read the same either way round, so "a" = Name and Name = "a" give the same
    // node. Exactly one side must be a field: two literals or two fields are refused.
    bool literal_first = peek ().kind == Tok::LITERAL;
    if (literal_first)
      n->literal = take ().text;
    else if (!take_field (&n->field))
      return nullptr;
    if (peek ().kind != Tok::EQUAL && peek ().kind != Tok::NOT_EQUAL)
      return fail_at (peek (), "expected '=' or '!='");
    n->kind = take ().kind == Tok::EQUAL ? Node::Kind::EQUAL : Node::Kind::NOT_EQUAL;
    if (literal_first) {
      if (!take_field (&n->field))
        return nullptr;
    } else {
      if (peek ().kind != Tok::LITERAL)
        return fail_at (peek (), "expected a text literal");
      n->literal = take ().text;
    }
    return n;
  }

  const std::string &text_;
  std::vector<Token> tokens_;
  gsize next_ = 0;
  const ElementFields *element_ = nullptr;
  bool failed_ = false;
  std::string message_;
};

// For Element::TRACK @track must not be null; evaluate() sees to that by entering track conditions
// only from its loop over the tracks.
const std::string &
field_value (const Node &n, Element element, const RecordingInformation &info,
             const TrackInformation *track)
{
  static const std::string none;
  const std::string &f = n.field;
  switch (element) {
  case Element::TRACK:
    return f == "TrackToken" ? track->token : f == "TrackType" ? track->type : track->description;
  case Element::SOURCE:
    return f == "SourceId"   ? info.source.id
           : f == "Name"     ? info.source.name
           : f == "Location" ? info.source.location
           : f == "Address"  ? info.source.address
                             : info.source.description;
  case Element::RECORDING:
    return f == "RecordingToken" ? info.token : f == "Content" ? info.content : info.status;
  }
  return none;
}

// @element and @track are set by the EXISTS node above a condition and passed down unchanged
// through OR, AND and NOT, so a comparison knows whose field to read.
bool
evaluate (const Node &n, Element element, const RecordingInformation &info,
          const TrackInformation *track)
{
  switch (n.kind) {
  case Node::Kind::OR:
    return evaluate (*n.children[0], element, info, track)
           || evaluate (*n.children[1], element, info, track);
  case Node::Kind::AND:
    return evaluate (*n.children[0], element, info, track)
           && evaluate (*n.children[1], element, info, track);
  case Node::Kind::NOT:
    return !evaluate (*n.children[0], element, info, track);
  case Node::Kind::EXISTS:
    if (n.element != Element::TRACK)
      return evaluate (*n.children[0], n.element, info, nullptr);
    // One single track must meet the whole condition. Without tracks the answer is false whatever
    // the condition: //Track[not(TrackType="Video")] fails for such a recording, while
    // not(//Track[TrackType="Video"]) passes.
    for (const TrackInformation &t : info.tracks)
      if (evaluate (*n.children[0], Element::TRACK, info, &t))
        return true;
    return false;
  case Node::Kind::EQUAL:
    return field_value (n, element, info, track) == n.literal;
  case Node::Kind::NOT_EQUAL:
    return field_value (n, element, info, track) != n.literal;
  case Node::Kind::CONTAINS:
    return field_value (n, element, info, track).find (n.literal) != std::string::npos;
  }
  return false;
}

}  // namespace

std::unique_ptr<InformationFilter>
InformationFilter::parse (const std::string &text, GError **error)
{
  // Comes first because position_of() and the quoting of a refused character step through the text
  // as valid UTF-8. The length is given, so a NUL byte inside the string is refused too.
  if (!g_utf8_validate (text.c_str (), (gssize) text.size (), nullptr)) {
    g_set_error (error, INDEXER_STORE_ERROR, STORE_ERROR_INVALID, "filter: is not UTF-8");
    return nullptr;
  }
  bool blank = true;
  for (char c : text)
    blank = blank && g_ascii_isspace (c);
  if (blank)
    return std::unique_ptr<InformationFilter> (new InformationFilter (nullptr));
  Parser parser (text);
  std::unique_ptr<Node> root = parser.parse (error);
  if (root == nullptr)
    return nullptr;
  return std::unique_ptr<InformationFilter> (new InformationFilter (std::move (root)));
}

InformationFilter::InformationFilter (std::unique_ptr<Node> root) : root_ (std::move (root)) {}
// Defined here, where Node is complete: the header only declares it, and unique_ptr must know the
// type to delete it.
InformationFilter::~InformationFilter () = default;

bool
InformationFilter::matches (const RecordingInformation &info) const
{
  // The element passed here is never read, since the grammar puts each comparison inside a path,
  // whose node sets its own.
  return root_ == nullptr || evaluate (*root_, Element::RECORDING, info, nullptr);
}

}  // namespace indexer
