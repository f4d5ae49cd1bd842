// SPDX-License-Identifier: LGPL-2.1-or-later
#include "volume_json.h"

#include <cstdio>

#include "util/glib_ptr.h"
#include "volume_text.h"

using indexer::MetafileTime;
using indexer::walk_problem_kind_text;
using indexer::WalkProblem;

// Writes members into a JSON object that the caller has already opened, and prints the finished
// document. The caller must close every object and array before printing, because the builder
// gives no root for an unfinished tree.
void
json_add_string (JsonBuilder *j, const gchar *name, const std::string *value)
{
  json_builder_set_member_name (j, name);
  if (value != nullptr)
    json_builder_add_string_value (j, value->c_str ());
  else
    json_builder_add_null_value (j);
}

void
json_add_time (JsonBuilder *j, const gchar *name, const MetafileTime &t)
{
  json_builder_set_member_name (j, name);
  if (t.known ())
    json_builder_add_string_value (j, time_text_us (*t.us).c_str ());
  else
    json_builder_add_null_value (j);
  // The name "start" gives the members "start" and "start_us"; 1451610000500000 is written as
  // 2016-01-01T01:00:00.500000Z and as that number.
  std::string us_name = std::string (name) + "_us";
  json_builder_set_member_name (j, us_name.c_str ());
  if (t.known ())
    json_builder_add_int_value (j, *t.us);
  else
    json_builder_add_null_value (j);
}

void
json_add_problems (JsonBuilder *j, const std::vector<Finding> &findings, const ScanResult &result)
{
  json_builder_set_member_name (j, "problems");
  json_builder_begin_array (j);
  for (const Finding &f : findings) {
    json_builder_begin_object (j);
    json_add_string (j, "path", &f.path);
    json_add_string (j, "problem", &f.what);
    json_builder_end_object (j);
  }
  // The walk's problems follow the findings in the same array; their message already holds the
  // error text, which is repeated alone under "error".
  for (const WalkProblem &p : result.problems) {
    Finding f = finding_of_walk_problem (p);
    json_builder_begin_object (j);
    json_add_string (j, "path", &f.path);
    json_add_string (j, "problem", &f.what);
    json_builder_set_member_name (j, "kind");
    json_builder_add_string_value (j, walk_problem_kind_text (p.kind));
    std::string error = p.error_number != 0 ? g_strerror (p.error_number) : "";
    // Null, not an empty string, says that there was no system error.
    json_add_string (j, "error", p.error_number != 0 ? &error : nullptr);
    json_builder_end_object (j);
  }
  json_builder_end_array (j);
}

void
json_print (JsonBuilder *j)
{
  JsonGenerator *gen = json_generator_new ();
  // The root comes with a reference of its own, released below; the builder stays with the caller.
  JsonNode *root = json_builder_get_root (j);
  json_generator_set_root (gen, root);
  json_generator_set_pretty (gen, TRUE);
  GCharPtr text (json_generator_to_data (gen, nullptr));
  fputs (text.get (), stdout);
  fputc ('\n', stdout);
  json_node_unref (root);
  g_object_unref (gen);
}
