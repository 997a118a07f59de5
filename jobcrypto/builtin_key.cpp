// The key pair built into the program. It signs nothing but the public key
// of a print request; resources/builtin-key-public.xml publishes its public
// part so that a server can verify that signature.
#include "jobcrypto/jobcrypto.h"

namespace zorp {

namespace {
constexpr char BuiltInKeyPairXml[] =
    "<RSAKeyValue>"
    "<Modulus>69ESvIW6oe1ZE50fy4rHyBoIHeoHwM837t24yfkRm0vg3J/ycjEg19fGLl6heW1ayWiyxr57d8VMNJMgpYYxbX1MWo5xbj4QhEKUH"
    "HuEPxzT0Gyk/bd0a/ISWNhNGyQLPZZKq+T51QTTU1ijQ6Fv1cKwvk4CuynLUko/EfK1qyU=</Modulus>"
    "<Exponent>AQAB</Exponent>"
    "<D>BEVmJHn7lmE5IszOvZ4G3k3yZbBOcaSPK8liRm43bmuiZ/yRpJXVNXOYCFD4db2QTmOSEV1z2Qh+x9j+V2El1f/ttv9JpHMK5rUINJQxbnN"
    "C3noGrVDX8ONn8FtwpDj91rIsp/W0+smkTvnuNTwIrFwmogLx0evs8yJjEGG00EU=</D>"
    "<P>/495gLVPOMC2xtBgbr1vbd3IGbrVKSANvZ/ForkCVpeaxDPatQHdNUayFWmXfFTYGnq5TfaqZGrOluAMk/D7Fw==</P>"
    "<Q>7DjnvSbvNcMGOBAqYwrS/BobHBn2n75R1jy1a0fSksa8e4eVXlnGgQZZm9NozcdxFAwlAqvn2T8SnfojLqHBIw==</Q>"
    "<DP>5omXIfRtMtUmDNONKljZXFLlX9Ca2i6ANr8ammArK9I3Wycr9H1p/9V2cLqAXThsefabkykhLNTs6E3VCuAooQ==</DP>"
    "<DQ>D93aovfkhWXuGwHq9vAZL9nJDGAqEpzD/nHhda1DVZyHuHxo6gd5r9zvU+olVf0ZeVE/gyhs0EjORVIx3sX6pQ==</DQ>"
    "<InverseQ>/yzITZ8/wOdgamlbzGjub88okC29ou7TLT8IVeNSqMzPs+8AB1yBa5MMf23YWFI2V2PcnjDaI4MFvmsHKeHWLw==</InverseQ>"
    "</RSAKeyValue>";
// RSAKeyValue with a 1024-bit modulus and every element at full length.
static_assert(sizeof BuiltInKeyPairXml - 1 == 915);
}  // namespace

const std::string_view BuiltInKeyPair{BuiltInKeyPairXml, sizeof BuiltInKeyPairXml - 1};

}  // namespace zorp
