"""ConfigLoader: context-schema documents accepted or refused, with the description."""

import textwrap

import pytest

import kavex_core as k

VALID = None

EXAMPLE = textwrap.dedent(
    """
    context:
      global:
        app_name:
          type: str
        log_level:
          type: str
          required: false
          default: info
      domain:
        items:
          type: list
        counter:
    """
)


@pytest.mark.parametrize(
    "text, outcome",
    [
        (EXAMPLE, VALID),
        ("context:\n  global: {}\n", VALID),
        ("context: ~\n", VALID),
        ("context:\n", VALID),
        ("---\n", VALID),
        ("context: {domain: {port: {type: 5, default: true, required: FALSE}}}", VALID),
        ("context: {global: {port: {default: null, required: True}}}", VALID),
        ("context: {global: {port: {default: 1.50}}, domain: {}}", VALID),
        ("other: 1\n", "unknown field `other`, expected `context`"),
        ("context: {local: {}}\n", "context: unknown field `local`, expected `global` or `domain`"),
        ("context:\n  global:\n    port:\n      kind: int\n",
         "context.global.port: unknown field `kind`, expected one of `type`, `required`, `default`"),
        ("context: {}\ncontext: {}\n", "duplicate field `context`"),
        ("context: {global: {}, global: {}}", "context: duplicate field `global`"),
        ("context: {domain: {port: {type: a, type: b}}}", "context.domain.port: duplicate field `type`"),
        ("context: {domain: {port: {}, port: {}}}", "context.domain: duplicate field `port`"),
        ("context: {global: {port: {required: yes}}}",
         "context.global.port.required: invalid type: string \"yes\", expected a boolean"),
        ("context: {global: {port: {required: 1}}}", "context.global.port.required: invalid type: integer `1`"),
        ("context: {global: {port: {required: 'true'}}}", "context.global.port.required: invalid type: string"),
        ('context: {global: {port: {required: "a\\0b"}}}',
         "context.global.port.required: invalid type: string \"a\0b\", expected a boolean at line 1, column 37"),
        ('context: {"x\\0y": {}}', "context: unknown field `x\0y`, expected `global` or `domain`"),
        ("context: {global: {port: {type: [a]}}}", "context.global.port.type: invalid type: sequence"),
        ("context: {global: {port: {default: {a: 1}}}}", "context.global.port.default: invalid type: map"),
        ("context: {global: {port: ~}}", "context.global.port: invalid type: null, expected struct FieldSpec"),
        ("context: {global: {port: {type: ~}}}", "context.global.port.type: invalid type: null, expected a string"),
        ("context: {global: {port: {type: null}}}", "context.global.port.type: invalid type: null, expected a string"),
        ("context:\n  global:\n    port:\n      type:\n",
         "context.global.port.type: invalid type: null, expected a string"),
        ("context: {global: [port]}", "context.global: invalid type: sequence"),
        ("context: 5", "context: invalid type: integer `5`, expected struct ContextConfig"),
        ("~\n", "invalid type: null, expected struct RootConfig"),
        ("- context\n", "invalid type: sequence, expected struct RootConfig"),
        ("", "the text holds no YAML document"),
        ("# only a comment\n", "the text holds no YAML document"),
        ("context: ~\n---\ncontext: ~\n", "expected a single document"),
        ("context: [\n", "did not find expected node content"),
        ("\udc80: 1", "'utf-8' codec can't encode character '\\udc80'"),
    ],
)
def test_documents(text, outcome):
    if outcome is VALID:
        assert k.ConfigLoader.load_from_string(text) is None
        return
    with pytest.raises(k.SchemaViolationError) as info:
        k.ConfigLoader.load_from_string(content=text)
    message = info.value.args[0]
    assert message.startswith("Config Error: " + outcome), message


def test_errors_give_the_position():
    with pytest.raises(k.SchemaViolationError, match=r"`kind`.* at line 4, column 7$"):
        k.ConfigLoader.load_from_string("context:\n  global:\n    port:\n      kind: int\n")


def test_text_without_utf8_form_is_refused_from_the_codec_error():
    with pytest.raises(k.SchemaViolationError) as info:
        k.ConfigLoader.load_from_string("context: \udc80")
    assert isinstance(info.value.__cause__, UnicodeEncodeError)


@pytest.mark.parametrize("call", [lambda: k.ConfigLoader(), lambda: k.ConfigLoader.load_from_string(b"context:")])
def test_type_errors(call):
    with pytest.raises(TypeError, match="ConfigLoader|argument 'content'"):
        call()
