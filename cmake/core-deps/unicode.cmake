# core/util/unicode_text: full case mapping and Unicode white space through ICU.
pkg_check_modules(VORNELIC_ICU REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(vornelic_core PRIVATE PkgConfig::VORNELIC_ICU)
