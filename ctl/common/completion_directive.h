// How the shell treats the candidates of one completion answer.
#ifndef TOLVA_CTL_COMMON_COMPLETION_DIRECTIVE_H_
#define TOLVA_CTL_COMMON_COMPLETION_DIRECTIVE_H_

namespace tolvactl {

// kNoFileComp: the shell offers only the candidates, never file names. kNoSpace: the shell adds
// no blank after a completed word, so that a further id or value can follow at once.
enum class CompletionDirective { kNoFileComp, kNoSpace };

}  // namespace tolvactl

#endif  // TOLVA_CTL_COMMON_COMPLETION_DIRECTIVE_H_
