// LibRaw refers to Little CMS for ICC profile conversion, which it runs only
// when a camera or output profile is configured. The bridge configures none
// and Debian ships no static lcms2, so these stand-ins report every profile
// as unavailable, which LibRaw treats as "no conversion".
extern "C" {

void* cmsOpenProfileFromFile(const char*, const char*) { return nullptr; }
void* cmsOpenProfileFromMem(const void*, unsigned) { return nullptr; }
void* cmsCreate_sRGBProfile(void) { return nullptr; }
int cmsCloseProfile(void*) { return 1; }
void* cmsCreateTransform(void*, unsigned, void*, unsigned, unsigned, unsigned) { return nullptr; }
void cmsDeleteTransform(void*) {}
void cmsDoTransform(void*, const void*, void*, unsigned) {}

}  // extern "C"
