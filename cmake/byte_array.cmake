# The bytes of a file as the elements of a C++ char array initializer, for
# the scripts that compile files into the binary: every byte as a '\xHH'
# character followed by a comma. An array initializer has no length bound,
# where a string literal may draw a warning past 64 KiB.
function(tolvane_byte_array path out_var)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," chars "${hex}")
  set(${out_var} "${chars}" PARENT_SCOPE)
endfunction()
