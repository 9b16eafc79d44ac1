"""mypy --strict over the package, README's Python examples and the typing
fixture, then README's examples run twice (the second run must work as the
first did), from a scratch folder with the build tree's package.

    python3 typing_check.py SOURCE_DIR WORK LIB_DIR
"""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path


def run(args: list[str], cwd: Path, env: dict[str, str]) -> None:
    done = subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"failed ({done.returncode}): {' '.join(args)}\n{done.stdout}\n{done.stderr}")


def main() -> None:
    source, work, lib = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3]
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    readme = (source / "README.md").read_text()
    section = readme.split("## Python quick start", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    if not blocks:
        sys.exit("no Python example in README's Python quick start")
    examples = []
    for i, code in enumerate(blocks, 1):
        path = work / f"readme_example_{i}.py"
        path.write_text(code)
        examples.append(str(path))
    env = dict(os.environ, MYPYPATH=str(source / "python"))
    mypy = [sys.executable, "-m", "mypy", "--strict", "--config-file", str(source / "pyproject.toml"),
            "--cache-dir", str(work / ".mypy_cache")]
    run(mypy + ["-p", "brindlecrest.tkcore"], work, env)
    run(mypy + examples + [str(source / "tests" / "python" / "typing_usage.py")], work, env)
    env = dict(os.environ, PYTHONPATH=lib)
    for example in examples:
        run([sys.executable, example], work, env)
        run([sys.executable, example], work, env)
    shutil.rmtree(work)
    print(f"{len(examples)} README example(s), the package and the fixture type-check; the examples run")


if __name__ == "__main__":
    main()
