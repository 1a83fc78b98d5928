// Placeholder so the platform library exists before its first facility lands.
namespace zel::platform {}
