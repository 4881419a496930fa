# Writes a header with what the generated PPD declares (manufacturer, model
# name, IEEE 1284 device id), so that the backend names the printer exactly as
# the PPD does.
#   cmake -DPPD=quillon.ppd -DOUT=ppd_family.h -P ppd_family.cmake
file(STRINGS "${PPD}" lines REGEX "^\\*(Manufacturer|ModelName|1284DeviceID):")
foreach(keyword Manufacturer ModelName 1284DeviceID)
  set(value_${keyword} "")
  foreach(line ${lines})
    if(line MATCHES "^\\*${keyword}: \"([^\"]*)\"")
      set(value_${keyword} "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(value_${keyword} STREQUAL "")
    message(FATAL_ERROR "${PPD} declares no *${keyword}")
  endif()
endforeach()
file(WRITE "${OUT}.new"
  "// What the family's PPD declares; written from the generated PPD by cups/ppd_family.cmake.\n"
  "#pragma once\n\n#include \"cups/backend_core.h\"\n\nnamespace qul::cupsbackend {\n\n"
  "inline const PpdFamily kPpdFamily{\"${value_Manufacturer}\", \"${value_ModelName}\",\n"
  "                                  \"${value_1284DeviceID}\"};\n\n}  // namespace qul::cupsbackend\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
