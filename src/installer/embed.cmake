# Writes OUT: a C++ file with the wizard page and the systemd unit template
# as string constants.
file(READ ${HTML} html)
file(READ ${UNIT} unit)
file(WRITE ${OUT} "// Generated from web/setup.html and packaging/linux/tolvane-hub.service.in.\n"
  "#include <string>\n#include \"installer/wizard.h\"\n#include \"installer/linux_system.h\"\n"
  "namespace tolvane::installer {\n"
  "const std::string& SetupHTML() {\n  static const std::string s = R\"TOLVANEHTML(${html})TOLVANEHTML\";\n  return s;\n}\n"
  "const std::string& UnitTemplate() {\n  static const std::string s = R\"TOLVANEUNIT(${unit})TOLVANEUNIT\";\n  return s;\n}\n"
  "}  // namespace tolvane::installer\n")
