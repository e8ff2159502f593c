# Fails when docs/ARCHITECTURE.md does not name a folder of src/ (two levels), tests/, bench/,
# tools/ or deploy/ (one level): the map must grow with the tree.
file(READ "${ROOT}/docs/ARCHITECTURE.md" map)
file(GLOB folders LIST_DIRECTORIES true RELATIVE "${ROOT}"
     "${ROOT}/src/*" "${ROOT}/src/*/*" "${ROOT}/tests/*" "${ROOT}/bench/*" "${ROOT}/tools/*" "${ROOT}/deploy/*")
set(missing "")
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY "${ROOT}/${folder}")
    string(FIND "${map}" "`${folder}`" at)
    if(at EQUAL -1)
      list(APPEND missing "${folder}")
    endif()
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "docs/ARCHITECTURE.md does not name:\n  ${text}")
endif()
