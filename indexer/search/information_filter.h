/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The recording information filter of a search scope: a small subset of
// XPath 1.0, evaluated against a recording's information.
//
//   filter  := or
//   or      := and ("or" and)*
//   and     := unary ("and" unary)*
//   unary   := "not" "(" or ")" | "(" or ")" | "boolean" "(" path ")" | path
//   path    := "//" ELEMENT "[" cond "]"       true when such an element matches
//   cond    := cand ("or" cand)*
//   cand    := catom ("and" catom)*
//   catom   := FIELD ("=" | "!=") LITERAL | LITERAL ("=" | "!=") FIELD
//            | "contains" "(" FIELD "," LITERAL ")" | "not" "(" cond ")" | "(" cond ")"
//   ELEMENT := "Track" (fields TrackToken, TrackType, Description)
//            | "Source" (SourceId, Name, Location, Description, Address)
//            | "RecordingInformation" (RecordingToken, Content, RecordingStatus)
//   LITERAL := "..." | '...'
//
// Anything else is refused with the position (1-based, in characters)
// of what is not understood and what would have been.
#pragma once

#include <glib.h>

#include <memory>
#include <string>

#include "search/recording_information.h"

namespace indexer {

class InformationFilter {
public:
  // "" gives a filter that every recording passes. nullptr with @error
  // (STORE_ERROR_INVALID, the message naming the position) otherwise.
  static std::unique_ptr<InformationFilter> parse (const std::string &text, GError **error);
  ~InformationFilter ();
  InformationFilter (const InformationFilter &) = delete;
  InformationFilter &operator= (const InformationFilter &) = delete;

  bool matches (const RecordingInformation &info) const;
  // True for a filter of blanks only: every recording passes.
  bool is_empty () const { return root_ == nullptr; }

  struct Node;

private:
  explicit InformationFilter (std::unique_ptr<Node> root);
  std::unique_ptr<Node> root_;  // nullptr: no filter
};

}  // namespace indexer
