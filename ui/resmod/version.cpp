// Stand-in version information of a program beside guikit.
#include "ui/resmod/table.h"

#ifndef QUL_FILE_VERSION
#define QUL_FILE_VERSION "0.0.0.0"
#endif

namespace {

qul::resmod::Table& build() {
  static qul::resmod::Table t;
  t.raw("VERSION", 1,
        "\\VarFileInfo\\Translation=0409 04e4\n"
        "\\StringFileInfo\\040904e4\\FileVersion=" QUL_FILE_VERSION "\n");
  return t;
}

}  // namespace

QUL_RESOURCE_TABLE(build);
