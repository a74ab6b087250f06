// Placeholder so the tool's core library has a source until the real ones land.
namespace tessel_script {}
