// Included by every library source that checks preconditions with
// g_return_if_fail() and its siblings, after GLib's headers.
//
// In C++ GLib names the function of a precondition warning with
// __PRETTY_FUNCTION__, the whole signature; the library's warnings name the
// plain function, as a C build of GLib code does.
#pragma once

#include <glib.h>

#undef G_STRFUNC
#define G_STRFUNC ((const char *) (__func__))
