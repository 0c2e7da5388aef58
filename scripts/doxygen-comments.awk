# Doxygen input filter for the public headers (Doxyfile.in). Their comments are plain `//` lines,
# in the house style; this shows them to Doxygen as documentation and keeps every line's number:
#
# - a line holding only a comment documents the declaration below it (`//` becomes `///`);
# - a comment after a declaration (`int status;  // ...`) documents that declaration (`///<`),
#   unless it speaks to a tool (NOLINT);
# - in a comment, lines indented by two more spaces after an empty comment line are an example,
#   shown as code;
# - the first comment of a file also gets `\file`, so it documents the header (and its macros).
{
  if (match($0, /^[ \t]*\/\/( |$)/)) {
    indent = substr($0, 1, RLENGTH - ($0 ~ /^[ \t]*\/\/ / ? 3 : 2))
    text = substr($0, length(indent) + 3)
    if (text ~ /^   / && (in_example || (after_blank && text ~ /^   [^ -]/))) {
      in_example = 1
      text = "  " text
    } else {
      in_example = 0
    }
    after_blank = (text == "")
    line = indent "///" text
    if (NR == 1) line = line " \\file"
    print line
    next
  }
  in_example = 0
  after_blank = 0
  if ($0 !~ /\/\/ NOLINT/) sub(/[ \t]+\/\/ /, "  ///< ")
  print
}
