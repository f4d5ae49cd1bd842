// SPDX-License-Identifier: LGPL-2.1-or-later
// One note per thread: a write and the call that asks about it run on the
// same thread, and no lock is needed.
#include "metafile/failure_note.h"

#include "util/or_text.h"

namespace {

struct FailureNote {
  bool noted = false;
  std::string reported;
  int error = 0;
};

thread_local FailureNote note;

}  // namespace

void
metafile_failure_note (const gchar *reported, int error)
{
  note.noted = true;
  note.reported = or_text (reported, "");
  note.error = error;
}

void
metafile_failure_forget ()
{
  note.noted = false;
}

bool
metafile_failure_noted (std::string *reported, int *error)
{
  if (!note.noted)
    return false;
  *reported = note.reported;
  *error = note.error;
  return true;
}
