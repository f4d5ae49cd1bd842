/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The last failed metafile write of the calling thread. The layers between
// a recording's creation and the writer report only FALSE; the note lets
// the creation's warning say which file could not be written and why.
#pragma once

#include <glib.h>

#include <string>

// Called by the failure step: @reported is the file (or directory) named
// in its message, @error the errno of the failing call.
void metafile_failure_note (const gchar *reported, int error);

// Forgets the note, before the write whose outcome the caller will ask.
void metafile_failure_forget ();

// Returns: whether a failure was noted since the last forget; then
// @reported and @error hold it.
bool metafile_failure_noted (std::string *reported, int *error);
