# Fails when web/package.json or its lock file states another version than the project's.
# To move the version: change project(... VERSION ...) in CMakeLists.txt, then in web/ run
#   npm version --no-git-tag-version <the same version>
function(expect file)
  file(READ ${WEB}/${file} text)
  string(JSON got GET "${text}" version)
  if(NOT got STREQUAL WANT)
    message(FATAL_ERROR "web/${file} states version ${got}, the project (CMakeLists.txt) ${WANT}: "
      "in web/ run npm version --no-git-tag-version ${WANT}")
  endif()
  if(file STREQUAL "package-lock.json")
    string(JSON got GET "${text}" packages "" version)
    if(NOT got STREQUAL WANT)
      message(FATAL_ERROR "web/package-lock.json states version ${got} for the package itself, the project ${WANT}")
    endif()
  endif()
endfunction()

expect(package.json)
expect(package-lock.json)
message(STATUS "version ${WANT} everywhere")
