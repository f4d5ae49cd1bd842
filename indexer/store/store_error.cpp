// SPDX-License-Identifier: LGPL-2.1-or-later
#include "store/store_error.h"

namespace indexer {

GQuark
store_error_quark ()
{
  return g_quark_from_static_string ("indexer-store-error-quark");
}

}  // namespace indexer
